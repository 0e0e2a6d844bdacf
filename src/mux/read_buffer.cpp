/*
 * Serves reads from the bytes between start_ and end_ first and calls the connection only when
 * none are left, so refilling from offset 0 overwrites nothing unread.
 */
#include "mux/read_buffer.h"

#include <algorithm>
#include <cstring>

namespace whk {

Error MuxReadBuffer::ReadFull(char* out, size_t size) {
  size_t copied = 0;
  while (copied < size) {
    if (start_ < end_) {
      const size_t n = std::min(size - copied, end_ - start_);
      std::memcpy(out + copied, buffer_ + start_, n);
      start_ += n;
      copied += n;
      continue;
    }
    const size_t want = size - copied;
    // Exactly 4096 missing bytes already take the direct path below.
    if (want < kBufferSize) {
      Result<size_t> n = conn_.Read(buffer_, kBufferSize);
      if (!n.ok()) {
        if (copied > 0 && IsEndOfStream(n.error())) return UnexpectedEndOfStream();
        return n.error();
      }
      start_ = 0;
      end_ = *n;
      continue;
    }
    // A large read goes straight into the caller's memory, and whatever follows it (the next
    // frame's header, most often) into the buffer in the same call.
    Result<size_t> n = conn_.ReadWithMore(out + copied, want, buffer_, kBufferSize);
    if (!n.ok()) {
      if (copied > 0 && IsEndOfStream(n.error())) return UnexpectedEndOfStream();
      return n.error();
    }
    // With want = 5000, a result of 5012 completes the read and leaves 12 bytes buffered; a result
    // of 3000 makes the loop ask for the other 2000.
    if (*n <= want) {
      copied += *n;
    } else {
      copied += want;
      start_ = 0;
      end_ = *n - want;
    }
  }
  return Error();
}

// Everything passes through the buffer, so dropping 10000 bytes from an empty one takes at least
// three reads. Bytes read beyond the end stay buffered for the next call.
Error MuxReadBuffer::Discard(size_t size) {
  size_t dropped = 0;
  while (dropped < size) {
    if (start_ < end_) {
      const size_t n = std::min(size - dropped, end_ - start_);
      start_ += n;
      dropped += n;
      continue;
    }
    Result<size_t> n = conn_.Read(buffer_, kBufferSize);
    if (!n.ok()) {
      if (dropped > 0 && IsEndOfStream(n.error())) return UnexpectedEndOfStream();
      return n.error();
    }
    start_ = 0;
    end_ = *n;
  }
  return Error();
}

}  // namespace whk
