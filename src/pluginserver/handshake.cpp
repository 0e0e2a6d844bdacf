/*
 * Handles the text exchanged when a plugin is launched: it compares the cookie, chooses the
 * version to serve, and writes or reads the handshake line of six fields separated by "|". The
 * version list and the handshake line go through the same splitting and strict number parsing.
 * Text that is refused goes into the warning or error through QuoteText, which escapes control
 * characters and malformed UTF-8. The functions share no state, so they can be called in any
 * order.
 */
#include "pluginserver/handshake.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace whk {

namespace {

// Length of the valid UTF-8 sequence at text[i] (a lead byte of 0x80 or more), 0 if invalid.
size_t Utf8Length(std::string_view text, size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  size_t length;
  uint32_t min;
  // Lead bytes 0xC0 and 0xC1 could only begin overlong forms, and those above 0xF4 would pass
  // U+10FFFF, so they fall through to invalid.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F for length 2, 0x0F for 3 and 0x07
  // for 4.
  uint32_t cp = b0 & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, such as E0 80 80, which decodes to 0 and is below 0x800, as well as
  // surrogates and values past the Unicode range.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

// A decimal integer with an optional sign and no blanks, within 64 bits.
bool ParseDecimal(std::string_view piece, long long& out) {
  size_t i = 0;
  bool negative = false;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) {
    negative = piece[i] == '-';
    ++i;
  }
  if (i == piece.size()) return false;
  unsigned long long value = 0;
  // The largest magnitude allowed; negative numbers reach one further, to -9223372036854775808.
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
               : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  for (; i < piece.size(); ++i) {
    if (piece[i] < '0' || piece[i] > '9') return false;
    const unsigned digit = static_cast<unsigned>(piece[i] - '0');
    // Tested before multiplying, so the value cannot overflow. With the positive limit,
    // 922337203685477580 may be followed by 7 but not by 8.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // Negated while still unsigned, because the magnitude of the smallest number does not fit in a
  // long long.
  out = negative ? static_cast<long long>(0 - value) : static_cast<long long>(value);
  return true;
}

// Keeps empty pieces, so n separators give n + 1 pieces: "1,,2" gives "1", "" and "2". The pieces
// are views into `text` and are valid only as long as it is.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

bool CookieMatches(const char* actual, std::string_view expected) {
  // A string_view must not be built from a null pointer, so an unset variable compares as empty
  // text.
  return std::string_view(actual == nullptr ? "" : actual) == expected;
}

VersionChoice NegotiateVersion(const char* host_versions, const std::vector<unsigned>& served) {
  VersionChoice choice;
  std::vector<long long> accepted;
  if (host_versions != nullptr && *host_versions != '\0') {
    for (std::string_view piece : Split(host_versions, ',')) {
      long long value;
      if (ParseDecimal(piece, value)) {
        accepted.push_back(value);
      } else {
        // A bad piece is reported and skipped while the others still count. Blanks are not
        // trimmed, so "5, 6" accepts 5 and warns about " 6".
        choice.warnings.push_back("server sent invalid plugin version " + QuoteText(piece));
      }
    }
  }
  std::vector<unsigned> ours = served;
  std::sort(ours.begin(), ours.end());
  if (ours.empty()) return choice;
  // The lowest served version is the fallback when nothing matches; the loop then tries the
  // highest first. Serving 5 and 6, a host list of "5,6" gives 6, and "9" or no list gives 5.
  choice.version = ours.front();
  for (auto it = ours.rbegin(); it != ours.rend(); ++it) {
    if (std::find(accepted.begin(), accepted.end(), static_cast<long long>(*it)) !=
        accepted.end()) {
      choice.version = *it;
      break;
    }
  }
  return choice;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  char hex[8];
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const size_t length = Utf8Length(text, i);
      if (length == 0) {
        // Escapes just this one byte and resumes at the next, so valid text after a broken
        // sequence is kept.
        std::snprintf(hex, sizeof hex, "\\x%02x", byte);
        out += hex;
        ++i;
        continue;
      }
      // C1 controls (U+0080 to U+009F) are not printable.
      if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        // After a lead byte of 0xC2 the code point equals the second byte: C2 85 is U+0085.
        std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
        out += hex;
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          std::snprintf(hex, sizeof hex, "\\x%02x", byte);
          out += hex;
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string FormatHandshakeLine(const HandshakeLine& line) {
  return std::to_string(line.core_version) + "|" + std::to_string(line.app_version) + "|" +
         line.network + "|" + line.address + "|" + line.protocol + "|" + line.server_cert + "\n";
}

Result<HandshakeLine> ParseHandshakeLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const std::vector<std::string_view> fields = Split(text, '|');
  // An empty last field still counts, because the "|" before it is always written: "1|2|a|b|c|"
  // has six fields.
  if (fields.size() != 6) {
    return Error::New("unrecognized handshake line: " + QuoteText(text));
  }
  HandshakeLine line;
  long long core, app;
  if (!ParseDecimal(fields[0], core) || !ParseDecimal(fields[1], app)) {
    return Error::New("unrecognized handshake line: " + QuoteText(text));
  }
  line.core_version = static_cast<int>(core);
  line.app_version = static_cast<int>(app);
  line.network = fields[2];
  line.address = fields[3];
  line.protocol = fields[4];
  line.server_cert = fields[5];
  return line;
}

}  // namespace whk
