// RecordDecoder: reads typed values from one stream of record codec messages.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "rpc/byte_stream.h"
#include "rpc/local_type.h"
#include "rpc/type_registry.h"
#include "rpc/value_decoding.h"
#include "rpc/wire_type.h"

namespace whk {

struct RecordDecoderOptions {
  size_t buffer_size = SourceReader::kDefaultSize;
  uint64_t max_message_size = kMaxMessageSize;  // counts of this or more are refused
  int max_depth = kMaxNestingDepth;
};

// One per stream, used by one reading task (not thread-safe). Keeps the definitions its
// stream carried and the decoding plans compiled from them for the stream's life. Each
// message is read whole before it is decoded, into memory that grows only as its bytes
// arrive. The source and the registry must outlive the decoder.
//
// Failures: a message that does not decode fails that read only; its bytes have been
// consumed, so the next read starts at the next message. The end of the stream (EOF at a
// message boundary, "unexpected EOF" inside a message or after definitions whose value never
// came), a failure of the source, and a message count that cannot be read or reaches the
// size limit ("invalid message length") leave the stream unreadable: broken() turns true and
// every later read returns the same error.
class RecordDecoder {
 public:
  explicit RecordDecoder(ByteSource& source, const TypeRegistry& registry = TypeRegistry::Global(),
                         RecordDecoderOptions options = {});
  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  // Reads messages up to and including the next value message and stores the value into
  // `*target`. Fields the message does not carry keep their values; lists and maps that it
  // carries are replaced. Bytes after a complete value in its message are ignored.
  template <typename T>
  [[nodiscard]] Error Decode(T* target) {
    return Decode(TypeOf<T>(), target);
  }
  // The same for a target described by `type`.
  [[nodiscard]] Error Decode(const LocalType& type, void* target);
  // Reads messages up to and including the next value message and drops the value.
  [[nodiscard]] Error Skip();

  // True once the stream can no longer be read.
  bool broken() const { return static_cast<bool>(fatal_); }

 private:
  Error Read(const LocalType* type, void* target);
  Error ReadMessage(bool after_definition);
  Error Fail(Error error);

  SourceReader reader_;
  ValueDecoder values_;
  const uint64_t max_message_size_;
  std::string message_;
  Error fatal_;
};

}  // namespace whk
