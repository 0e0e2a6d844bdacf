// Byte sources and sinks under the record codec, with the buffers that sit between them and a
// stream: a reader that reads exactly N bytes, and a writer that gathers small writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace whk {

// Where a decoder's bytes come from (a multiplexed stream, a socket, memory).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most `size` (> 0) bytes into `data`, waiting for at least one. Returns the count
  // read; 0 only at the end of the stream; an error when reading failed.
  [[nodiscard]] virtual Result<size_t> Read(char* data, size_t size) = 0;
};

// Where an encoder's bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `data` or fails.
  [[nodiscard]] virtual Error Write(std::string_view data) = 0;
};

// Reads a ByteSource through a buffer of fixed size. Not thread-safe; the source must outlive
// the reader. A read failure of the source is returned again by every later read.
class SourceReader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  explicit SourceReader(ByteSource& source, size_t buffer_size = kDefaultSize);
  SourceReader(const SourceReader&) = delete;
  SourceReader& operator=(const SourceReader&) = delete;

  // Reads exactly `size` bytes into `data` unless the stream ends first. Returns the count
  // read: `size`, or less when the stream ended; an error when the source failed.
  [[nodiscard]] Result<size_t> ReadFull(char* data, size_t size);

 private:
  ByteSource& source_;
  std::string buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  Error failure_;
};

// Gathers writes in a buffer of fixed size and hands them to a ByteSink when the buffer is
// full or on Flush. A write larger than the buffer goes to the sink in buffer-sized pieces
// (or directly when the buffer is empty). After a sink failure every later Write and Flush
// returns that failure. Not thread-safe; the sink must outlive the writer.
class BufferedWriter final : public ByteSink {
 public:
  static constexpr size_t kDefaultSize = 4096;

  explicit BufferedWriter(ByteSink& sink, size_t buffer_size = kDefaultSize);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  [[nodiscard]] Error Write(std::string_view data) override;
  // Hands everything buffered to the sink.
  [[nodiscard]] Error Flush();
  // Bytes waiting in the buffer.
  size_t buffered() const { return buffer_.size(); }

 private:
  ByteSink& sink_;
  size_t capacity_;
  std::string buffer_;
  Error failure_;
};

// A source over bytes held in memory, handing out at most `max_chunk` bytes per Read (to
// exercise readers with short reads). Ends after the last byte.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string data, size_t max_chunk = SIZE_MAX);
  [[nodiscard]] Result<size_t> Read(char* data, size_t size) override;
  size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t max_chunk_;
};

// A sink that appends everything to a string.
class StringSink final : public ByteSink {
 public:
  [[nodiscard]] Error Write(std::string_view data) override;
  const std::string& data() const { return data_; }
  void clear() {
    data_.clear();
    writes_ = 0;
  }
  // How many Write calls it received since construction or clear().
  size_t writes() const { return writes_; }

 private:
  std::string data_;
  size_t writes_ = 0;
};

}  // namespace whk
