/*
 * Cuts raw header text into lines, splits each at its first colon and trims both halves, either
 * collecting every field or stopping at the first match. Only the full parse joins continuation
 * lines and canonicalizes names; both copy values out, so results outlive the input.
 */
#include "http/response_fields.h"

#include <cctype>

#include "http/header_names.h"

namespace whk {
namespace {

// Splits off the first line of `lines` (with its line feed, if any).
std::string_view TakeLine(std::string_view& lines) {
  const size_t end = lines.find('\n');
  // Without the npos case, end + 1 would wrap to 0 and the callers' loops would never advance past
  // an unterminated last line.
  const std::string_view line = lines.substr(0, end == std::string_view::npos ? end : end + 1);
  lines.remove_prefix(line.size());
  return line;
}

bool SameFieldName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative char values, which bytes above 0x7F can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view TrimFieldText(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

void ParseResponseFields(std::string_view lines, std::vector<ResponseHeader>& headers) {
  while (!lines.empty()) {
    const std::string_view line = TakeLine(lines);
    // With `headers` still empty, an indented line is parsed as a field itself: " stray: value"
    // gives Stray.
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      std::string& value = headers.back().value;
      value += ' ';
      value += TrimFieldText(line);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.push_back(ResponseHeader{CanonicalHeaderName(TrimFieldText(line.substr(0, colon))),
                                     std::string(TrimFieldText(line.substr(colon + 1)))});
  }
}

std::optional<std::string> FindResponseField(std::string_view lines, std::string_view name) {
  while (!lines.empty()) {
    const std::string_view line = TakeLine(lines);
    const size_t colon = line.find(':');
    // Skipping indented lines keeps a colon inside folded text from passing for a field name.
    if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') continue;
    if (SameFieldName(TrimFieldText(line.substr(0, colon)), name)) {
      return std::string(TrimFieldText(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

}  // namespace whk
