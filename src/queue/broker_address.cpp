#include "queue/broker_address.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "queue/broker_error.h"

namespace whk {
namespace {

constexpr std::string_view kSchemeEnd = "://";

constexpr std::string_view kRedactedPassword = "***";
// Besides letters and digits, the characters user information may hold.
constexpr std::string_view kUserInfoPunctuation = "-._:~!$&'()*+,;=%@";

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Decodes %XX escapes; nullopt when a '%' is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    if (!IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) return std::nullopt;
    out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

bool ValidUserInfo(std::string_view userinfo) {
  for (char c : userinfo) {
    const bool alnum = std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (!alnum && kUserInfoPunctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool ValidScheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

BrokerAddress BrokerAddress::Build(std::string_view user, std::string_view pass,
                                   std::string_view url, std::string_view scheme) {
  std::string text(scheme);
  text += kSchemeEnd;
  text += user;
  text += ':';
  const size_t pass_begin = text.size();
  text += pass;
  text += '@';
  text += url;
  text += '/';
  return BrokerAddress(std::move(text), pass_begin, pass.size());
}

std::string BrokerAddress::Redacted() const {
  std::string out = text_.substr(0, pass_begin_);
  out += kRedactedPassword;
  out += text_.substr(pass_begin_ + pass_size_);
  return out;
}

Result<ParsedBrokerAddress> ParseBrokerAddress(const BrokerAddress& address) {
  std::string_view text = address.text();
  if (text.find(' ') != std::string_view::npos) {
    return Error::New("URI must not contain whitespace");
  }
  // Reasons never quote parts of the address: a malformed one may hold the password anywhere.
  const auto fail = [&](std::string_view reason) {
    return Error::New("parse " + QuoteText(address.Redacted()) + ": " + std::string(reason));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return fail("invalid control character in URI");
    }
  }

  std::string_view rest = text;
  rest = rest.substr(0, rest.find('#'));  // fragment, ignored
  rest = rest.substr(0, rest.find('?'));  // query, ignored

  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos || !ValidScheme(rest.substr(0, colon))) {
    return fail("missing or invalid scheme");
  }
  ParsedBrokerAddress parsed;
  for (char c : rest.substr(0, colon)) {
    parsed.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  rest.remove_prefix(colon + 1);

  std::string_view authority;
  std::string_view path = rest;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }

  std::string_view hostport = authority;
  const size_t at = authority.rfind('@');
  // The configured password must lie wholly inside the user information; otherwise a part
  // of it would be used as host, port or path (and shown in network errors), and the rest
  // sent as credentials to that host.
  const size_t userinfo_end =
      at == std::string_view::npos ? 0 : static_cast<size_t>(authority.data() - text.data()) + at;
  if (address.password_end() > userinfo_end) {
    // The first "/", "?" or "#" after the scheme ended the authority: name the field it was in.
    const size_t cut = text.find_first_of("/?#", text.find(kSchemeEnd) + kSchemeEnd.size());
    return fail(cut < address.password_begin() ? "invalid character in user name"
                                               : "invalid character in password");
  }
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    if (!ValidUserInfo(userinfo)) return fail("invalid character in user information");
    const size_t split = userinfo.find(':');
    std::optional<std::string> user = PercentDecode(userinfo.substr(0, split));
    std::optional<std::string> password =
        split == std::string_view::npos ? std::string() : PercentDecode(userinfo.substr(split + 1));
    if (!user || !password) return fail("invalid percent-escape in user information");
    parsed.user = std::move(*user);
    parsed.password = std::move(*password);
  }

  std::string_view host = hostport;
  std::string_view port;
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    host = hostport.substr(1, close - 1);
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("unexpected text after ']' in host");
      port = after.substr(1);
    }
  } else {
    const size_t port_colon = hostport.rfind(':');
    if (port_colon != std::string_view::npos) {
      host = hostport.substr(0, port_colon);
      port = hostport.substr(port_colon + 1);
    }
  }
  if (!AllDigits(port)) return fail("invalid port");

  parsed.host = host.empty() ? std::string(kDefaultBrokerHost) : std::string(host);
  parsed.port = parsed.scheme == "amqps" ? kAmqpsDefaultPort : kAmqpDefaultPort;
  if (!port.empty()) {
    int32_t value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size()) {
      return Error::New("invalid port number: value out of range");
    }
    parsed.port = value;
  }

  std::optional<std::string> decoded_path = PercentDecode(path);
  if (!decoded_path) return fail("invalid percent-escape in path");
  if (decoded_path->empty() || *decoded_path == "/") {
    parsed.vhost = std::string(kDefaultVirtualHost);
  } else {
    parsed.vhost = decoded_path->substr(1);
  }
  return parsed;
}

std::string JoinHostPort(std::string_view host, int port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace whk
