// The one home of the job queues' names, their declaration arguments and what every job
// message carries: the job queue, the delay queues of the retry schedule and the dead queue.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jobqueue/settings.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"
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
// sees today's empty table), x-queue-type "quorum" for quorum queues. A quorum queue declared
// with these alone has no dead-letter route: see DeadRoute.
FieldTable JobQueueArguments(BrokerQueueType type);

// What a quorum queue that jobs wait in adds to its arguments so that no job vanishes at the
// broker's delivery limit (RabbitMQ 4.0 and later limit every quorum queue to 20 returns by
// default; an operator policy can set one on any version): a job returned that often is
// dead-lettered into kDeadQueueName (x-dead-letter-exchange "", x-dead-letter-routing-key
// "eventos_webhooks.dead") at least once (x-dead-letter-strategy "at-least-once", which needs
// x-overflow "reject-publish": a queue over a length limit refuses a publish with a negative
// confirm instead of dropping its oldest job). At least once means the job stays in its queue,
// not handed out, until the dead queue has taken it. Empty for classic queues, which have no
// delivery limit: their arguments stay as they always were.
FieldTable DeadRoute(BrokerQueueType type);
// The job queue's arguments with its dead route: JobQueueArguments then DeadRoute.
FieldTable RoutedJobQueueArguments(BrokerQueueType type);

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
// An ordered queue's arguments with its dead route: OrderedQueueArguments then DeadRoute.
FieldTable RoutedOrderedQueueArguments(BrokerQueueType type);
bool IsOrderedQueueName(std::string_view queue);
// The queue that jobs for `endpoint` are published to: its ordered queue when it is one of
// `ordered_queues` (an endpoint is ordered when any of its targets is), else the job queue.
std::string QueueForEndpoint(std::string_view endpoint,
                             const std::vector<std::string>& ordered_queues);

// The arguments a queue that jobs are published to is declared with: an ordered queue's for
// such a name, else the job queue's.
FieldTable QueueArgumentsFor(std::string_view queue, BrokerQueueType type);
// The same with the dead route: RoutedOrderedQueueArguments or RoutedJobQueueArguments; for
// the dead queue, DeadQueueArguments.
FieldTable RoutedQueueArgumentsFor(std::string_view queue, BrokerQueueType type);

// The delivery limit of a quorum dead queue: far beyond any operator's patience, so that a dead
// letter that webhooks-jobs looks at (each look hands it out and back) never reaches it. The
// dead queue cannot dead-letter into itself (the broker drops such a cycle), and -1, which
// newer brokers take as no limit, makes RabbitMQ 3.10 drop a message at its first return.
inline constexpr int64_t kDeadQueueDeliveryLimit = 1'000'000'000;
// Arguments of the dead queue: none for classic queues, x-queue-type "quorum" and
// x-delivery-limit kDeadQueueDeliveryLimit for quorum queues (RabbitMQ 4.0 and later would
// otherwise limit it to 20 returns).
FieldTable DeadQueueArguments(BrokerQueueType type);

// How a declaration by DeclareWithDeadRoute went.
struct RoutedDeclaration {
  QueueDeclaration queue;
  // True when the queue exists from an older plugin without the dead route (or, the dead
  // queue, without its delivery limit): the broker refused the new arguments as inequivalent
  // and the queue was declared with its old ones. The caller logs MissingDeadRouteText(queue)
  // as an error.
  bool older_arguments = false;
};

// Declares `queue` (the job queue, an ordered queue or the dead queue) durable, non-exclusive,
// not auto-deleted, with RoutedQueueArgumentsFor(queue, type). A quorum queue that an older
// plugin declared with QueueArgumentsFor (JobQueueArguments for the dead queue) cannot get the
// new arguments by a declaration (the broker refuses any other arguments with 406 and closes
// the channel): then `channel` is replaced by a new channel of `connection` and the queue is
// declared with its old arguments, so that upgrading never stops the plugin from starting,
// publishing or keeping dead letters. On an error `channel` may be closed or replaced;
// `connection` must be the one `channel` belongs to.
[[nodiscard]] Result<RoutedDeclaration> DeclareWithDeadRoute(
    BrokerConnection& connection, std::unique_ptr<BrokerChannel>& channel, std::string_view queue,
    BrokerQueueType type);

// The error-log text for a queue that DeclareWithDeadRoute declared with its older arguments:
// what the broker may drop, and the policy command that gives the queue what its arguments
// lack (a policy applies to an existing queue; arguments cannot change).
std::string MissingDeadRouteText(std::string_view queue);

}  // namespace whk
