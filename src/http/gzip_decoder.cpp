/*
 * Feeds input to one zlib stream that lives as long as the decoder. Feed inflates into a 16 KiB
 * stack buffer and copies to the caller's string only what the limit leaves room for. Between
 * calls, complete_ remembers that a member ended and broken_ makes a decoding error permanent.
 */
#include "http/gzip_decoder.h"

#include <zlib.h>

namespace whk {

struct GzipDecoder::Stream {
  z_stream z{};
  bool ready = false;
  Stream() { ready = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK; }  // 16: gzip wrapper only
  ~Stream() {
    if (ready) inflateEnd(&z);
  }
};

GzipDecoder::GzipDecoder() : stream_(std::make_unique<Stream>()) {}
// Defined here because unique_ptr can delete a Stream only where its definition is visible.
GzipDecoder::~GzipDecoder() = default;

GzipDecoder::Status GzipDecoder::Feed(std::string_view input, std::string* out, size_t limit) {
  if (broken_ || !stream_->ready) return Status::kBroken;
  z_stream& z = stream_->z;
  if (!input.empty()) started_ = true;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  unsigned char buffer[16384];
  while (z.avail_in > 0) {
    if (complete_) {
      // Another member follows the one that ended.
      if (inflateReset(&z) != Z_OK) break;
      complete_ = false;
    }
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    const int status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      broken_ = true;
      return Status::kBroken;
    }
    const size_t produced = sizeof buffer - z.avail_out;
    // With a limit of 5 and 11 bytes inflated into an empty string, room is 5. The comparison
    // keeps the unsigned subtraction from wrapping when *out is already longer than the limit.
    const size_t room = limit > out->size() ? limit - out->size() : 0;
    if (produced > room) {
      out->append(reinterpret_cast<const char*>(buffer), room);
      return Status::kFull;
    }
    out->append(reinterpret_cast<const char*>(buffer), produced);
    if (status == Z_STREAM_END) {
      complete_ = true;
    } else if (produced == 0 && status == Z_BUF_ERROR) {
      break;  // no progress possible without more input
    }
  }
  return complete_ ? Status::kEnd : Status::kMore;
}

}  // namespace whk
