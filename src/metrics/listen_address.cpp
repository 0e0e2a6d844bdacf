/*
 * Turns the text of a listen setting into a checked host and port, and back into text. The parser
 * cuts at the last colon, checks the port first and then the host, and accepts only literals that
 * inet_pton can read, so no name is ever looked up.
 */
#include "metrics/listen_address.h"

#include <arpa/inet.h>

#include <charconv>

#include "base/quote.h"

namespace whk {
namespace {

constexpr std::string_view kLoopback = "127.0.0.1";

bool IsIpv4(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool IsIpv6(const std::string& host) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

}  // namespace

std::string ListenAddress::Text() const {
  const std::string port_text = std::to_string(port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port_text;
  return host + ":" + port_text;
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const auto fail = [&](std::string_view reason) {
    return Error::New("unknown address " + QuoteText(text) + ": " + std::string(reason));
  };
  std::string_view host_text;
  std::string_view port_text = text;
  // The last colon separates the port, so "[::1]:9090" gives "[::1]" and 9090. Without a colon the
  // whole text is the port and the host stays empty, which means loopback.
  if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host_text = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses trailing characters, as in "80x"; a number too large for unsigned fails
  // through ec.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port == 0 || port > 65535) {
    return fail("want a port from 1 to 65535");
  }
  ListenAddress address;
  address.port = static_cast<uint16_t>(port);
  if (host_text.empty() || host_text == "localhost") {
    address.host = kLoopback;
  } else if (host_text.size() > 2 && host_text.front() == '[' && host_text.back() == ']') {
    address.host = std::string(host_text.substr(1, host_text.size() - 2));
    if (!IsIpv6(address.host)) return fail("want an IP address or localhost");
  } else {
    // An IPv6 literal without brackets lands here and is refused as IPv4.
    address.host = std::string(host_text);
    if (!IsIpv4(address.host)) return fail("want an IP address or localhost");
  }
  return address;
}

}  // namespace whk
