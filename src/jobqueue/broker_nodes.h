// How every connection of the job queues reaches the configured node(s): the plugin's
// consumer and publishers and the operator's command dial the same way.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jobqueue/settings.h"
#include "queue/broker_address.h"
#include "queue/broker_connection.h"
#include "queue/broker_transport.h"
#include "queue/dial_settings.h"

namespace whk {

// Makes one new connection to the broker.
using BrokerDialer = std::function<Result<std::unique_ptr<BrokerConnection>>()>;

// What the scheme at the start of a configured url asks for: "amqps://" TLS (true), "amqp://"
// a plain connection (false), letters of either case; none without either prefix.
std::optional<bool> UrlAsksForTls(std::string_view url);

// The url without such a prefix; any other url exactly as given.
std::string_view UrlWithoutScheme(std::string_view url);

// The broker addresses to try, in order: URL alone, or each of Nodes with URL's path (the
// virtual host) appended; URL without its scheme prefix. Their scheme is "amqps" when TLS is
// on, else "amqp".
std::vector<BrokerAddress> BrokerAddresses(const RabbitMQSettings& settings);

// Logged at start-up, and shown by check-config, when `rabbitmq.tls.verify` is false.
inline constexpr std::string_view kUnverifiedTlsWarning =
    "rabbitmq.tls.verify is false: the broker's certificate and name are not checked, so anyone "
    "on the network path can pose as the broker and read the password and every job (unsafe)";

// The transport of every connection of `settings`: plain, or TLS with its files loaded now.
// Errors read "rabbitmq.tls: " + the loader's text (which names the file, never its
// contents); the plugin reports them at start-up.
Result<std::shared_ptr<const BrokerTransport>> SettingsTransport(const RabbitMQSettings& settings);

// Dials each address in turn over `transport` and returns the first connection that opens.
// With one address the error is that dial's; with several, each failure's text joined by "; ".
Result<std::unique_ptr<BrokerConnection>> DialFirst(
    const std::vector<BrokerAddress>& addresses, const DialSettings& settings,
    const BrokerTransport& transport = PlainBrokerTransport());

// A dialer over DialFirst with the addresses and the transport of `settings` (its TLS files
// are read once, here; when they cannot be, every dial fails with that error).
BrokerDialer NodesDialer(const RabbitMQSettings& settings, const DialSettings& dial);

}  // namespace whk
