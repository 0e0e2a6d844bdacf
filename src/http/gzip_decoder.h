// GzipDecoder: decodes a gzip body piece by piece as it arrives, keeping a bounded output.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace whk {

// Decodes one gzip body (one or more members back to back). Output beyond the caller's
// limit is never produced, so a small body that inflates hugely costs no more than the
// limit. Not thread-safe; one body per decoder.
class GzipDecoder {
 public:
  enum class Status {
    kMore,    // all input taken; the body is not complete yet
    kEnd,     // the body is complete
    kFull,    // *out reached the limit while more output was due; stop reading
    kBroken,  // the input is not valid gzip
  };

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes `input`, appending to *out while out->size() < limit.
  Status Feed(std::string_view input, std::string* out, size_t limit);
  // True when the data fed so far ends exactly at the end of a gzip member, or when nothing
  // was fed (an empty body decodes to an empty body).
  bool complete() const { return complete_ || !started_; }

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  bool started_ = false;
  bool complete_ = false;
  bool broken_ = false;
};

}  // namespace whk
