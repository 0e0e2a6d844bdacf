// How every connection of the job queues reaches the configured node(s): the plugin's
// consumer and publishers and the operator's command dial the same way.
#pragma once

#include <functional>
#include <memory>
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

// The broker addresses to try, in order: URL alone, or each of Nodes with URL's path (the
// virtual host) appended. Their scheme is "amqps" when TLS is on, else "amqp".
std::vector<BrokerAddress> BrokerAddresses(const RabbitMQSettings& settings);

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
