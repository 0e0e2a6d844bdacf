// Plays arbitrary bytes against the HTTP client's two decoders of outside input: the gzip
// body decoder (fed in pieces, as a response arrives) and the endpoint URL parser. Each must
// return a status or an error, never crash, hang, leak or write past its output limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/gzip_decoder.h"
#include "http/url.h"

namespace {

constexpr size_t kOutputLimit = 4096;

void FuzzGzip(std::string_view input, size_t piece) {
  whk::GzipDecoder decoder;
  std::string out;
  while (!input.empty()) {
    const std::string_view now = input.substr(0, piece);
    input.remove_prefix(now.size());
    const whk::GzipDecoder::Status status = decoder.Feed(now, &out, kOutputLimit);
    // The output limit holds to the byte: the kept dump of a response depends on it.
    if (out.size() > kOutputLimit) std::abort();
    if (status != whk::GzipDecoder::Status::kMore) break;
  }
}

void FuzzUrl(std::string_view text) {
  whk::Result<whk::Url> url = whk::Url::Parse(text);
  if (!url.ok() && url.error().text().empty()) std::abort();  // an error always says why
}

}  // namespace

// The first byte picks the decoder and, for gzip, the size of the pieces fed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    FuzzUrl(rest);
  } else {
    FuzzGzip(rest, 1 + (data[0] >> 1));
  }
  return 0;
}
