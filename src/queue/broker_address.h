// BrokerAddress: the broker URI built from the configured user, password and host:port,
// and its parsed form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace whk {

inline constexpr int kAmqpDefaultPort = 5672;
inline constexpr int kAmqpsDefaultPort = 5671;
inline constexpr std::string_view kDefaultBrokerHost = "localhost";
inline constexpr std::string_view kDefaultVirtualHost = "/";

// scheme + "://" + user + ":" + pass + "@" + url + "/", by plain concatenation without
// escaping; the scheme is "amqp", or "amqps" for connections over TLS (whose default port is
// 5671). It remembers where the password lies, so every printed form can show it as "***"
// however malformed the rest is.
class BrokerAddress {
 public:
  static BrokerAddress Build(std::string_view user, std::string_view pass, std::string_view url,
                             std::string_view scheme = "amqp");

  const std::string& text() const { return text_; }
  // The text with the password replaced by "***"; the only form that may be printed.
  std::string Redacted() const;
  // Where the password lies in text().
  size_t password_begin() const { return pass_begin_; }
  size_t password_end() const { return pass_begin_ + pass_size_; }

 private:
  BrokerAddress(std::string text, size_t pass_begin, size_t pass_size)
      : text_(std::move(text)), pass_begin_(pass_begin), pass_size_(pass_size) {}

  std::string text_;
  size_t pass_begin_;
  size_t pass_size_;
};

// What a connection needs from the address. User and password may be empty; they are never
// defaulted. The port fits in 32 signed bits (a connect rejects values above 65535).
struct ParsedBrokerAddress {
  std::string scheme;
  std::string host;
  int port = kAmqpDefaultPort;
  std::string user;
  std::string password;
  std::string vhost;

  bool operator==(const ParsedBrokerAddress&) const = default;
};

// Parses the address as a generic URI. Errors: "URI must not contain whitespace" (a space
// anywhere), "parse <quoted redacted address>: <reason>" (not a valid URI), or the port's
// conversion error. No error text contains the password, and a password whose characters
// would end the user information ("/", "?", "#") fails the parse instead of turning part of
// it into a host, port or path.
Result<ParsedBrokerAddress> ParseBrokerAddress(const BrokerAddress& address);

// "host:port", or "[host]:port" when host contains ':'.
std::string JoinHostPort(std::string_view host, int port);

}  // namespace whk
