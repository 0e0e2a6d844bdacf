/*
 * Turns the texts exchanged at launch into values and back, without touching the environment or
 * any stream itself. Version lists and handshake lines both go through Split and then
 * ParseDecimal, so they share one strict idea of a number. A bad piece in a version list only adds
 * a warning, whereas a bad handshake line is refused as a whole. Nothing here keeps state between
 * calls.
 */
#include "eventplugin/launch_contract.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/quote.h"

#ifndef WEBHOOKS_COOKIE
#error "WEBHOOKS_COOKIE must be defined by the build"
#endif

namespace whk {

namespace {

// A decimal integer with an optional sign and no blanks, within 64 bits.
bool ParseDecimal(std::string_view piece, long long& out) {
  // A sign is optional but digits are not, so "" and "+" both fail.
  size_t i = 0;
  bool negative = false;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) {
    negative = piece[i] == '-';
    ++i;
  }
  if (i == piece.size()) return false;
  unsigned long long value = 0;
  // The negative range reaches one further than the positive one, so the magnitude is collected
  // unsigned against the limit for its sign.
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
               : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  for (; i < piece.size(); ++i) {
    if (piece[i] < '0' || piece[i] > '9') return false;
    const unsigned digit = static_cast<unsigned>(piece[i] - '0');
    // Tests for overflow before multiplying. With the positive limit 9223372036854775807 and value
    // 922337203685477580, a next digit 7 passes but 8 is refused.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // Negating in unsigned arithmetic also handles the lowest 64-bit value, whose magnitude does not
  // fit a long long.
  out = negative ? static_cast<long long>(0 - value) : static_cast<long long>(value);
  return true;
}

// Empty pieces are kept: "" gives one empty piece and "a," gives two. The pieces are views into
// text and must not outlive it.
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

std::string_view CookieValue() { return WEBHOOKS_COOKIE; }

bool CookieMatches(const char* actual, std::string_view expected) {
  // A string_view cannot be built from null, so an unset variable is turned into "" first.
  return std::string_view(actual == nullptr ? "" : actual) == expected;
}

VersionChoice NegotiateVersion(const char* host_versions, const std::vector<unsigned>& served) {
  VersionChoice choice;
  std::vector<long long> accepted;
  // Splitting an empty list would give one empty piece and with it a needless warning.
  if (host_versions != nullptr && *host_versions != '\0') {
    for (std::string_view piece : Split(host_versions, ',')) {
      long long value;
      if (ParseDecimal(piece, value)) {
        accepted.push_back(value);
      } else {
        choice.warnings.push_back("server sent invalid plugin version " + QuoteText(piece));
      }
    }
  }
  std::vector<unsigned> ours = served;
  std::sort(ours.begin(), ours.end());
  if (ours.empty()) return choice;
  // The lowest served version is the fallback; the walk from the top replaces it with the first
  // one the host lists. For host "1,2" and served {1, 2, 3} it starts at 1, passes over 3 and
  // settles on 2. With nothing served, version stays 0.
  choice.version = ours.front();
  for (auto it = ours.rbegin(); it != ours.rend(); ++it) {
    // Compared as signed 64-bit values, so a listed -1 cannot wrap round and equal a large
    // unsigned version.
    if (std::find(accepted.begin(), accepted.end(), static_cast<long long>(*it)) !=
        accepted.end()) {
      choice.version = *it;
      break;
    }
  }
  return choice;
}

// Fields are written without escaping, so none may contain '|': the extra separator would make
// ParseHandshakeLine refuse the line.
std::string FormatHandshakeLine(const HandshakeLine& line) {
  return std::to_string(line.core_version) + "|" + std::to_string(line.app_version) + "|" +
         line.network + "|" + line.address + "|" + line.protocol + "|" + line.server_cert + "\n";
}

Result<HandshakeLine> ParseHandshakeLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const std::vector<std::string_view> fields = Split(text, '|');
  // The separator after the protocol is required even when the certificate is empty, since it is
  // what produces the sixth field.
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

std::string EncodeBrokerId(uint32_t id) {
  std::string out(4, '\0');
  // Lowest byte first: 0x01020304 becomes the bytes 04 03 02 01, whatever the machine's own byte
  // order.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((id >> (8 * i)) & 0xFF);
  return out;
}

uint32_t DecodeBrokerId(const char bytes[4]) {
  uint32_t id = 0;
  // Each byte goes through uint8_t first, because a negative char would be sign-extended and set
  // all the higher bits.
  for (int i = 0; i < 4; ++i)
    id |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
  return id;
}

}  // namespace whk
