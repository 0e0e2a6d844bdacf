// DeliveryResponse: the final response of one delivery attempt, and its text dump.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace whk {

// At most this many body bytes of a response are kept for its dump; the rest is never read.
inline constexpr size_t kMaxDumpBodyBytes = 64 * 1024;

struct ResponseHeader {
  std::string name;  // canonical form
  std::string value;

  bool operator==(const ResponseHeader&) const = default;
};

// What an endpoint answered: status line, header fields in arrival order and, when it was
// read, the body. A plain value; safe to copy and share.
struct DeliveryResponse {
  int version_major = 1;
  int version_minor = 1;
  int status = 0;
  std::string reason;  // as the endpoint sent it; empty when it sent none
  std::vector<ResponseHeader> headers;
  std::string request_method = "POST";  // method of the request this response answers
  bool decoded = false;                 // the body was decompressed before it was stored
  bool body_read = false;               // the body was read to its end (or to the kept limit)
  bool truncated = false;  // the body had more than kMaxDumpBodyBytes; the rest was not read
  std::string body;

  // The first value of header `name` (canonical form), if any.
  std::optional<std::string> Header(std::string_view name) const;
};

// The response as text, every line ending in CR LF: status line; framing lines
// (Connection: close, Content-Length or Transfer-Encoding: chunked, Trailer); the other
// header fields sorted by name; "Content-Length: 0" for an empty body of known length not
// stated yet; an empty line; the body (re-encoded in one chunk plus the last chunk when it
// came chunked; a truncated chunked body ends without the last chunk). A truncated body is
// followed by a line of its own saying where it was cut, so the stated length never passes
// for the length shown.
std::string DumpResponse(const DeliveryResponse& response);

}  // namespace whk
