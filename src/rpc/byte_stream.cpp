/*
 * Moves bytes between callers and a ByteSource or ByteSink through buffers, so small reads and
 * writes do not each reach the stream. Reader and writer both keep the first failure and return it
 * before touching the stream again. Writes stay in order because data bypasses the buffer only
 * when nothing is waiting in it.
 */
#include "rpc/byte_stream.h"

#include <algorithm>
#include <cstring>

namespace whk {

SourceReader::SourceReader(ByteSource& source, size_t buffer_size)
    : source_(source), buffer_(std::max<size_t>(buffer_size, 1), '\0') {}

Result<size_t> SourceReader::ReadFull(char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    if (begin_ < end_) {
      const size_t n = std::min(size - done, end_ - begin_);
      std::memcpy(data + done, buffer_.data() + begin_, n);
      begin_ += n;
      done += n;
      continue;
    }
    // Bytes this call already copied into `data` are not counted when the source fails: the caller
    // gets the error alone.
    if (failure_) return failure_;
    // Large remainders go straight into the caller's memory; small ones refill the buffer.
    const bool direct = size - done >= buffer_.size();
    // With a 4096-byte buffer and 100 bytes left in it, a request for 5000 copies 100, then asks
    // the source for 4900 directly.
    Result<size_t> got = direct ? source_.Read(data + done, size - done)
                                : source_.Read(buffer_.data(), buffer_.size());
    if (!got.ok()) {
      failure_ = got.error();
      return failure_;
    }
    if (*got == 0) return done;
    if (direct) {
      done += *got;
    } else {
      begin_ = 0;
      end_ = *got;
    }
  }
  return done;
}

BufferedWriter::BufferedWriter(ByteSink& sink, size_t buffer_size)
    : sink_(sink), capacity_(std::max<size_t>(buffer_size, 1)) {
  buffer_.reserve(capacity_);
}

Error BufferedWriter::Write(std::string_view data) {
  if (failure_) return failure_;
  while (!data.empty()) {
    if (buffer_.empty() && data.size() >= capacity_) {
      failure_ = sink_.Write(data);
      return failure_;
    }
    const size_t n = std::min(data.size(), capacity_ - buffer_.size());
    buffer_.append(data.substr(0, n));
    data.remove_prefix(n);
    // A successful Write never leaves the buffer full.
    if (buffer_.size() == capacity_) WHK_RETURN_IF_ERROR(Flush());
  }
  return Error();
}

Error BufferedWriter::Flush() {
  if (failure_) return failure_;
  if (buffer_.empty()) return Error();
  failure_ = sink_.Write(buffer_);
  // Cleared after a failure too: those bytes are dropped, not retried.
  buffer_.clear();
  return failure_;
}

MemorySource::MemorySource(std::string data, size_t max_chunk)
    : data_(std::move(data)), max_chunk_(std::max<size_t>(max_chunk, 1)) {}

Result<size_t> MemorySource::Read(char* data, size_t size) {
  const size_t n = std::min({size, max_chunk_, data_.size() - pos_});
  std::memcpy(data, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Error StringSink::Write(std::string_view data) {
  data_.append(data);
  ++writes_;
  return Error();
}

}  // namespace whk
