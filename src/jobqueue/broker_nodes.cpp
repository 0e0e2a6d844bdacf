/*
 * Turns the RabbitMQ settings into a function that opens broker connections. The configured URL
 * loses its scheme and is combined with the nodes into an ordered address list, while the TLS
 * settings become one transport. NodesDialer prepares both once and keeps them in the returned
 * closure; each call then starts again at the first address.
 */
#include "jobqueue/broker_nodes.h"

#include <cctype>
#include <string>
#include <utility>

namespace whk {

namespace {

constexpr std::string_view kTlsErrorPrefix = "rabbitmq.tls: ";
constexpr std::string_view kTlsScheme = "amqps://";
constexpr std::string_view kPlainScheme = "amqp://";

// Only `text` is folded to lower case, so `prefix` must already be in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // The cast matters: std::tolower is undefined for a negative char, which a byte above 0x7f can
    // be.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<bool> UrlAsksForTls(std::string_view url) {
  if (StartsWithNoCase(url, kTlsScheme)) return true;
  if (StartsWithNoCase(url, kPlainScheme)) return false;
  return std::nullopt;
}

std::string_view UrlWithoutScheme(std::string_view url) {
  const std::optional<bool> tls = UrlAsksForTls(url);
  if (!tls) return url;
  return url.substr(*tls ? kTlsScheme.size() : kPlainScheme.size());
}

std::vector<BrokerAddress> BrokerAddresses(const RabbitMQSettings& settings) {
  const std::string_view scheme =
      settings.Tls.Enabled ? std::string_view("amqps") : std::string_view("amqp");
  const std::string_view url = UrlWithoutScheme(settings.URL);
  if (settings.Nodes.empty())
    return {BrokerAddress::Build(settings.User, settings.Pass, url, scheme)};
  const size_t slash = url.find('/');
  const std::string path = slash == std::string::npos ? "" : std::string(url.substr(slash));
  std::vector<BrokerAddress> addresses;
  for (const std::string& node : settings.Nodes) {
    addresses.push_back(BrokerAddress::Build(settings.User, settings.Pass, node + path, scheme));
  }
  return addresses;
}

Result<std::shared_ptr<const BrokerTransport>> SettingsTransport(const RabbitMQSettings& settings) {
  Result<std::shared_ptr<const BrokerTransport>> transport = MakeBrokerTransport(settings.Tls);
  if (transport.ok()) return transport;
  std::string text(kTlsErrorPrefix);
  text += transport.error().text();
  return Error::New(std::move(text));
}

Result<std::unique_ptr<BrokerConnection>> DialFirst(const std::vector<BrokerAddress>& addresses,
                                                    const DialSettings& settings,
                                                    const BrokerTransport& transport) {
  std::string failures;
  Error last = Error::New("no broker address");
  for (const BrokerAddress& address : addresses) {
    Result<std::unique_ptr<BrokerConnection>> dialed = DialBroker(address, settings, transport);
    if (dialed.ok()) return dialed;
    last = dialed.error();
    if (!failures.empty()) failures += "; ";
    failures += last.text();
  }
  // A single failure is returned as the original error object; several are flattened into a new
  // error that carries just their texts.
  if (addresses.size() == 1) return last;
  return Error::New(std::move(failures));
}

BrokerDialer NodesDialer(const RabbitMQSettings& settings, const DialSettings& dial) {
  Result<std::shared_ptr<const BrokerTransport>> transport = SettingsTransport(settings);
  if (!transport.ok()) {
    // The load error is kept in place of a transport, so a call returns it without dialing.
    return [error = transport.error()]() -> Result<std::unique_ptr<BrokerConnection>> {
      return error;
    };
  }
  // The closure shares ownership of the transport, which keeps it alive for as long as the dialer
  // or a copy of it exists.
  return [addresses = BrokerAddresses(settings), dial, transport = std::move(transport).value()] {
    return DialFirst(addresses, dial, *transport);
  };
}

}  // namespace whk
