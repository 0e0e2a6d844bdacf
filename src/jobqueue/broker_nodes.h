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
#include "queue/dial_settings.h"

namespace whk {

// Makes one new connection to the broker.
using BrokerDialer = std::function<Result<std::unique_ptr<BrokerConnection>>()>;

// The broker addresses to try, in order: URL alone, or each of Nodes with URL's path (the
// virtual host) appended.
std::vector<BrokerAddress> BrokerAddresses(const RabbitMQSettings& settings);

// Dials each address in turn and returns the first connection that opens. With one
// address the error is that dial's; with several, each failure's text joined by "; ".
Result<std::unique_ptr<BrokerConnection>> DialFirst(const std::vector<BrokerAddress>& addresses,
                                                    const DialSettings& settings);

// A dialer over DialFirst with the addresses of `settings`.
BrokerDialer NodesDialer(const RabbitMQSettings& settings, const DialSettings& dial);

}  // namespace whk
