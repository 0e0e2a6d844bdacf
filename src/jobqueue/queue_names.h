// The one home of the job queues' names, their declaration arguments and what every job
// message carries: the job queue, the delay queues of the retry schedule and the dead queue.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "jobqueue/settings.h"
#include "queue/broker_channel.h"
#include "queue/field_table.h"

namespace whk {

// Where a discarded job goes when dead letters are on.
inline constexpr std::string_view kDeadQueueName = "eventos_webhooks.dead";
// Every delay queue's name: this prefix and its wait in milliseconds.
inline constexpr std::string_view kDelayQueuePrefix = "eventos_webhooks.delay.";

// What every job message carries: content type "text/plain", persistent delivery mode, no
// other property.
inline constexpr std::string_view kJobContentType = "text/plain";
inline constexpr uint8_t kPersistentDeliveryMode = 2;
PublishProperties JobProperties();

// Arguments of the job queue and the dead queue: none for classic queues (the broker then
// sees today's empty table), x-queue-type "quorum" for quorum queues.
FieldTable JobQueueArguments(BrokerQueueType type);

// "eventos_webhooks.delay.<ms>": a job published here waits `wait`, then the broker moves
// it back to the job queue. Declared durable with x-message-ttl = wait,
// x-dead-letter-exchange "" and x-dead-letter-routing-key "eventos_webhooks" (plus the
// queue type). Every job in one delay queue waits the same time, so they leave in order.
// Quorum delay queues also ask for at-least-once dead-lettering (x-dead-letter-strategy
// "at-least-once" with x-overflow "reject-publish"): without it a quorum queue drops a job
// whose move back the job queue cannot take at that moment.
std::string DelayQueueName(std::chrono::milliseconds wait);
FieldTable DelayQueueArguments(std::chrono::milliseconds wait, BrokerQueueType type);

// True for the name of one of our delay queues.
bool IsDelayQueueName(std::string_view queue);

// Every ordered queue's name: this prefix and 16 lower-case hex digits of the 64-bit FNV-1a
// hash of the target's endpoint, exactly as configured. The name is how stored jobs find their
// queue again after a restart: it never changes for an endpoint.
inline constexpr std::string_view kOrderedQueuePrefix = "eventos_webhooks.ordered.";

// The queue of the jobs of an endpoint whose target keeps their order (`ordered: true`).
std::string OrderedQueueName(std::string_view endpoint);
// Durable, x-single-active-consumer true (the broker lets one consumer at a time take its
// jobs, across every plugin process), plus the queue type. No message TTL and no
// dead-lettering: a job leaves it only once it was delivered or discarded.
FieldTable OrderedQueueArguments(BrokerQueueType type);
bool IsOrderedQueueName(std::string_view queue);
// The queue that jobs for `endpoint` are published to: its ordered queue when it is one of
// `ordered_queues` (an endpoint is ordered when any of its targets is), else the job queue.
std::string QueueForEndpoint(std::string_view endpoint,
                             const std::vector<std::string>& ordered_queues);

// The arguments a queue that jobs are published to is declared with: an ordered queue's for
// such a name, else the job queue's.
FieldTable QueueArgumentsFor(std::string_view queue, BrokerQueueType type);

}  // namespace whk
