// The broker side of the job flow: which queues exist, how they are declared, and how a
// connection reaches the configured node(s).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "queue/broker_address.h"
#include "queue/broker_connection.h"
#include "queue/dial_settings.h"
#include "queue/field_table.h"
#include "webhooks/config.h"

namespace whk {

// Where a discarded job goes when dead letters are on.
inline constexpr std::string_view kDeadQueueName = "eventos_webhooks.dead";

// Arguments of the job queue and the dead queue: none for classic queues (the broker then
// sees today's empty table), x-queue-type "quorum" for quorum queues.
FieldTable JobQueueArguments(BrokerQueueType type);

// "eventos_webhooks.delay.<ms>": a job published here waits `wait`, then the broker moves
// it back to the job queue. Declared durable with x-message-ttl = wait,
// x-dead-letter-exchange "" and x-dead-letter-routing-key "eventos_webhooks" (plus the
// queue type). Every job in one delay queue waits the same time, so they leave in order.
std::string DelayQueueName(std::chrono::milliseconds wait);
FieldTable DelayQueueArguments(std::chrono::milliseconds wait, BrokerQueueType type);

// The broker addresses to try, in order: URL alone, or each of Nodes with URL's path (the
// virtual host) appended.
std::vector<BrokerAddress> BrokerAddresses(const RabbitMQSettings& settings);

// Dials each address in turn and returns the first connection that opens. With one
// address the error is that dial's; with several, each failure's text joined by "; ".
Result<std::unique_ptr<BrokerConnection>> DialFirst(const std::vector<BrokerAddress>& addresses,
                                                    const DialSettings& settings);

}  // namespace whk
