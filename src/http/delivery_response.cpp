/*
 * Rebuilds a stored response as HTTP/1-style text. DumpResponse makes two passes over the headers:
 * the first gathers chunking, closing and trailer names, from which the framing lines are written
 * afresh; the second copies the remaining headers in sorted order. The body length is settled
 * between the passes, because it decides whether the connection has to be shown as closing.
 * Nothing is kept between calls and the response is only read.
 */
#include "http/delivery_response.h"

#include <algorithm>
#include <cstdio>

#include "http/header_names.h"
#include "http/status_text.h"

namespace whk {
namespace {

// A status of 1xx, 204 or 304 comes without a body. DumpResponse asks twice: to set the length to
// 0, and to hold back the late "Content-Length: 0".
bool BodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// A Content-Length value of digits only; none otherwise.
std::optional<long long> ParseLength(std::string_view text) {
  // Eighteen digits stay below 10^18, which fits a long long, so the sum below can't overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::vector<std::string> SplitNames(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    // Blank elements are dropped: "x-b, , X-A" gives X-B and X-A.
    if (!name.empty()) names.push_back(CanonicalHeaderName(name));
  }
  return names;
}

}  // namespace

std::optional<std::string> DeliveryResponse::Header(std::string_view name) const {
  for (const ResponseHeader& header : headers) {
    // The match is exact, letter case included, so "content-length" finds nothing among canonical
    // names.
    if (header.name == name) return header.value;
  }
  return std::nullopt;
}

std::string DumpResponse(const DeliveryResponse& response) {
  const bool http1 = response.version_major == 1;
  const bool at_least_1_1 =
      response.version_major > 1 || (response.version_major == 1 && response.version_minor >= 1);

  bool chunked = false;
  bool asked_close = false;
  bool keep_alive = false;
  std::vector<std::string> trailer_names;
  for (const ResponseHeader& header : response.headers) {
    // Only HTTP/1 uses this header for framing; for other versions it has no effect here, yet it
    // is still left out of the copied headers.
    if (header.name == "Transfer-Encoding" && http1) {
      chunked = chunked || HeaderValueHasToken(header.value, "chunked");
    } else if (header.name == "Connection") {
      asked_close = asked_close || HeaderValueHasToken(header.value, "close");
      keep_alive = keep_alive || HeaderValueHasToken(header.value, "keep-alive");
    } else if (header.name == "Trailer") {
      for (std::string& name : SplitNames(header.value)) trailer_names.push_back(std::move(name));
    }
  }
  if (response.version_major == 1 && response.version_minor == 0 && !keep_alive) {
    asked_close = true;  // an HTTP/1.0 connection closes unless kept alive explicitly
  }

  std::optional<long long> length;
  if (!BodyAllowedForStatus(response.status)) {
    length = 0;
  } else if (!chunked && !response.decoded) {
    // The length stays unset for a chunked or decompressed body, as Content-Length doesn't count
    // the bytes stored then. A value that isn't a plain number also leaves it unset.
    if (std::optional<std::string> value = response.Header("Content-Length")) {
      length = ParseLength(*value);
    }
  }

  std::string out;
  const std::string_view standard = StatusText(response.status);
  std::string reason = response.reason;
  if (reason.empty()) {
    reason =
        standard.empty() ? "status code " + std::to_string(response.status) : std::string(standard);
  }
  // Three ints of at most 11 characters plus the fixed text need 42 bytes with the NUL. The reason
  // has no such bound, so it is appended separately.
  char status_line[64];
  std::snprintf(status_line, sizeof status_line, "HTTP/%d.%d %03d ", response.version_major,
                response.version_minor, response.status);
  out += status_line;
  out += reason;
  out += "\r\n";

  // With neither a length nor chunks, only the end of the connection can mark the end of the body.
  if (asked_close || (at_least_1_1 && !length && !chunked && !response.decoded)) {
    out += "Connection: close\r\n";
  }
  bool length_stated = false;
  // A zero length is stated here only for POST; for other methods it follows the sorted headers.
  if (length && (*length > 0 || response.request_method == "POST")) {
    out += "Content-Length: " + std::to_string(*length) + "\r\n";
    length_stated = true;
  } else if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  if (!trailer_names.empty()) {
    std::sort(trailer_names.begin(), trailer_names.end());
    out += "Trailer: ";
    for (size_t i = 0; i < trailer_names.size(); ++i) {
      if (i > 0) out += ',';
      out += trailer_names[i];
    }
    out += "\r\n";
  }

  std::vector<const ResponseHeader*> rest;
  for (const ResponseHeader& header : response.headers) {
    const std::string& name = header.name;
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer") continue;
    if (name == "Connection" && HeaderValueHasToken(header.value, "close")) continue;
    if (response.decoded && name == "Content-Encoding") continue;
    rest.push_back(&header);
  }
  // The sort must be stable to keep equal names, such as two Set-Cookie headers, in arrival order.
  std::stable_sort(rest.begin(), rest.end(), [](const ResponseHeader* a, const ResponseHeader* b) {
    return a->name < b->name;
  });
  for (const ResponseHeader* header : rest) {
    out += header->name + ": " + header->value + "\r\n";
  }
  if (length && *length == 0 && !chunked && !length_stated &&
      BodyAllowedForStatus(response.status)) {
    out += "Content-Length: 0\r\n";
  }
  out += "\r\n";

  if (chunked) {
    // A chunk of size 0 would read as the last chunk, so an empty body writes none here.
    if (!response.body.empty()) {
      char size[32];
      // Chunk sizes are hexadecimal: 16 bytes are announced as "10".
      std::snprintf(size, sizeof size, "%zx\r\n", response.body.size());
      out += size;
      out += response.body;
      out += "\r\n";
    }
    if (!response.truncated) out += "0\r\n\r\n";
  } else {
    out += response.body;
    // A plain body needn't end in a line break, so this one puts the note below on its own line.
    if (response.truncated) out += "\r\n";
  }
  if (response.truncated) {
    out += "[body cut after " + std::to_string(response.body.size()) + " bytes]\r\n";
  }
  return out;
}

}  // namespace whk
