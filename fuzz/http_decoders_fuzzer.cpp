// Plays arbitrary bytes against the HTTP client's decoders of outside input: the gzip body
// decoder (fed in pieces, as a response arrives), the endpoint URL parser and the response
// head's field lines. Each must return a status or an error, never crash, hang, leak or write
// past its output limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/gzip_decoder.h"
#include "http/response_fields.h"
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
  // The remembered parse is the same parse.
  whk::Result<whk::Url> remembered = whk::Url::ParseRemembered(text);
  if (remembered.ok() != url.ok()) std::abort();
  if (url.ok() && remembered->text() != url->text()) std::abort();
}

void FuzzFields(std::string_view lines) {
  std::vector<whk::ResponseHeader> headers;
  whk::ParseResponseFields(lines, headers);
  for (const char* name : {"Content-Length", "Content-Encoding", "Location"}) {
    const std::optional<std::string> value = whk::FindResponseField(lines, name);
    // A value never runs past its own line.
    if (value && value->find('\n') != std::string::npos) std::abort();
  }
}

}  // namespace

// The first byte picks the decoder and, for gzip, the size of the pieces fed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    FuzzUrl(rest);
  } else if (data[0] & 2) {
    FuzzFields(rest);
  } else {
    FuzzGzip(rest, 1 + (data[0] >> 2));
  }
  return 0;
}
