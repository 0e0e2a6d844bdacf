// MuxReadBuffer: reads a ByteConn through a 4096-byte buffer. Large reads bypass the buffer
// and go straight into the caller's memory, taking what follows them into the buffer in the
// same call. Used by one thread at a time.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "transport/byte_conn.h"

namespace whk {

class MuxReadBuffer {
 public:
  static constexpr size_t kBufferSize = 4096;

  explicit MuxReadBuffer(ByteConn& conn) : conn_(conn) {}

  // Reads exactly `size` bytes. Fails with EndOfStream() when the stream ends before the first
  // byte and with UnexpectedEndOfStream() when it ends after some.
  [[nodiscard]] Error ReadFull(char* out, size_t size);
  // Reads and drops exactly `size` bytes, with the errors of ReadFull.
  [[nodiscard]] Error Discard(size_t size);
  // Bytes taken from the connection and not yet handed out.
  bool HasBuffered() const { return start_ < end_; }

 private:
  ByteConn& conn_;
  char buffer_[kBufferSize];
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace whk
