/*
 * Builds the names and argument tables that the queues are declared with, and declares a queue
 * even when it already exists with older arguments. The plain tables are the base, and the routed
 * ones append the entries of DeadRoute to them. DeclareWithDeadRoute tries the routed table first,
 * then the older one on a fresh channel, and its result tells the caller whether
 * MissingDeadRouteText applies. The broker compares arguments when an existing queue is declared
 * again, so a changed entry here makes it refuse queues declared before the change.
 */
#include "jobqueue/queue_names.h"

#include <algorithm>

#include "base/fnv_hash.h"

namespace whk {

PublishProperties JobProperties() {
  PublishProperties properties;
  properties.content_type = std::string(kJobContentType);
  properties.delivery_mode = kPersistentDeliveryMode;
  return properties;
}

FieldTable JobQueueArguments(BrokerQueueType type) {
  if (type == BrokerQueueType::kQuorum) return {{"x-queue-type", std::string("quorum")}};
  return {};
}

FieldTable DeadRoute(BrokerQueueType type) {
  // The empty table leaves a classic queue's arguments unchanged, which is how
  // DeclareWithDeadRoute sees that it has nothing older to fall back to.
  if (type != BrokerQueueType::kQuorum) return {};
  return {
      {"x-dead-letter-exchange", std::string()},
      {"x-dead-letter-routing-key", std::string(kDeadQueueName)},
      {"x-dead-letter-strategy", std::string("at-least-once")},
      {"x-overflow", std::string("reject-publish")},
  };
}

namespace {

FieldTable WithDeadRoute(FieldTable arguments, BrokerQueueType type) {
  for (auto& entry : DeadRoute(type)) arguments.push_back(std::move(entry));
  return arguments;
}

}  // namespace

FieldTable RoutedJobQueueArguments(BrokerQueueType type) {
  return WithDeadRoute(JobQueueArguments(type), type);
}

std::string DelayQueueName(std::chrono::milliseconds wait) {
  // A wait of 5000 ms gives "eventos_webhooks.delay.5000". A negative wait would put a minus sign
  // in the name, which IsDelayQueueName rejects.
  return std::string(kDelayQueuePrefix) + std::to_string(wait.count());
}

FieldTable DelayQueueArguments(std::chrono::milliseconds wait, BrokerQueueType type) {
  FieldTable arguments = {
      {"x-message-ttl", static_cast<int64_t>(wait.count())},
      {"x-dead-letter-exchange", std::string()},
      {"x-dead-letter-routing-key", std::string(kJobQueueName)},
  };
  for (auto& entry : JobQueueArguments(type)) arguments.push_back(std::move(entry));
  // DeadRoute cannot be reused here: it would add a second exchange and routing key, pointing at
  // the dead queue instead of the job queue.
  if (type == BrokerQueueType::kQuorum) {
    arguments.emplace_back("x-dead-letter-strategy", std::string("at-least-once"));
    arguments.emplace_back("x-overflow", std::string("reject-publish"));
  }
  return arguments;
}

bool IsDelayQueueName(std::string_view queue) {
  if (!queue.starts_with(kDelayQueuePrefix)) return false;
  const std::string_view wait = queue.substr(kDelayQueuePrefix.size());
  // The empty check is needed because find_first_not_of finds nothing in an empty view, so the
  // bare prefix would pass as a delay queue.
  return !wait.empty() && wait.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string OrderedQueueName(std::string_view endpoint) {
  const uint64_t hash = Fnv1a64(endpoint);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kOrderedQueuePrefix);
  // Takes four bits at a time from the top, so leading zeros stay: a hash of 0xab ends the name
  // with "00000000000000ab". IsOrderedQueueName relies on that fixed length of 16. The shift must
  // be signed, since the loop ends when it reaches -4.
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(hash >> shift) & 0xf];
  return name;
}

FieldTable OrderedQueueArguments(BrokerQueueType type) {
  FieldTable arguments = {{"x-single-active-consumer", true}};
  for (auto& entry : JobQueueArguments(type)) arguments.push_back(std::move(entry));
  return arguments;
}

FieldTable RoutedOrderedQueueArguments(BrokerQueueType type) {
  return WithDeadRoute(OrderedQueueArguments(type), type);
}

bool IsOrderedQueueName(std::string_view queue) {
  if (!queue.starts_with(kOrderedQueuePrefix)) return false;
  const std::string_view hash = queue.substr(kOrderedQueuePrefix.size());
  return hash.size() == 16 && hash.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string QueueForEndpoint(std::string_view endpoint,
                             const std::vector<std::string>& ordered_queues) {
  std::string queue = OrderedQueueName(endpoint);
  // The list holds full queue names, not endpoints, so the hashed name is what gets compared. With
  // an empty list every endpoint goes to the job queue.
  if (std::find(ordered_queues.begin(), ordered_queues.end(), queue) != ordered_queues.end()) {
    return queue;
  }
  return std::string(kJobQueueName);
}

FieldTable QueueArgumentsFor(std::string_view queue, BrokerQueueType type) {
  if (IsOrderedQueueName(queue)) return OrderedQueueArguments(type);
  // Any name that is not an ordered queue's ends up here, even a delay queue's, whose real
  // arguments come from DelayQueueArguments.
  return JobQueueArguments(type);
}

FieldTable RoutedQueueArgumentsFor(std::string_view queue, BrokerQueueType type) {
  // Must come before the general case, which would give the dead queue a route into itself.
  if (queue == kDeadQueueName) return DeadQueueArguments(type);
  return WithDeadRoute(QueueArgumentsFor(queue, type), type);
}

FieldTable DeadQueueArguments(BrokerQueueType type) {
  FieldTable arguments = JobQueueArguments(type);
  if (type == BrokerQueueType::kQuorum) {
    arguments.emplace_back("x-delivery-limit", kDeadQueueDeliveryLimit);
  }
  return arguments;
}

namespace {

// The arguments an older plugin declared `queue` with.
FieldTable OlderArgumentsFor(std::string_view queue, BrokerQueueType type) {
  // For the dead queue the older table lacks only the delivery limit; for the others it lacks the
  // dead route.
  if (queue == kDeadQueueName) return JobQueueArguments(type);
  return QueueArgumentsFor(queue, type);
}

// A policy pattern that matches exactly `queue`.
std::string ExactPattern(std::string_view queue) {
  std::string pattern = "^";
  for (const char c : queue) {
    // An unescaped dot matches any character in a policy pattern. "eventos_webhooks.dead" becomes
    // "^eventos_webhooks\.dead$"; the dot is the only special character in the names built here.
    if (c == '.') pattern += "\\";
    pattern += c;
  }
  return pattern + "$";
}

}  // namespace

Result<RoutedDeclaration> DeclareWithDeadRoute(BrokerConnection& connection,
                                               std::unique_ptr<BrokerChannel>& channel,
                                               std::string_view queue, BrokerQueueType type) {
  // Holds `channel` by reference, so after the replacement below the same lambda declares on the
  // new channel.
  const auto declare = [&](const FieldTable& arguments) {
    return channel->DeclareQueue(queue, /*passive=*/false, /*durable=*/true, /*exclusive=*/false,
                                 /*auto_delete=*/false, arguments);
  };
  const FieldTable arguments = RoutedQueueArgumentsFor(queue, type);
  const FieldTable older = OlderArgumentsFor(queue, type);
  Result<QueueDeclaration> routed = declare(arguments);
  if (routed.ok()) return RoutedDeclaration{std::move(routed).value(), false};
  // With nothing new in the arguments (classic queues), the refusal is the answer. Otherwise
  // the queue may exist from an older plugin: the refusal closed the channel, so the old
  // arguments go on a new one. A refusal for any other reason (a queue of another type, no
  // permission) comes back the same way for the old arguments, and that error is returned.
  if (arguments == older || !connection.is_open()) return routed.error();
  Result<std::unique_ptr<BrokerChannel>> reopened = OpenBrokerChannel(connection);
  // Returns the first refusal, since that says why the queue could not be declared; `channel` is
  // still the old one.
  if (!reopened.ok()) return routed.error();
  // From here the caller owns the new channel, even if the second declaration fails.
  channel = std::move(reopened).value();
  Result<QueueDeclaration> kept = declare(older);
  if (!kept.ok()) return kept.error();
  return RoutedDeclaration{std::move(kept).value(), true};
}

// The pattern and the JSON stand in single quotes so that a shell passes the backslash, the dollar
// sign and the double quotes on unchanged.
std::string MissingDeadRouteText(std::string_view queue) {
  const std::string name(queue);
  // One policy applies to a queue: an operator who has one for it adds these keys to it.
  const std::string command = "rabbitmqctl set_policy --apply-to queues webhooks-limit-" + name +
                              " '" + ExactPattern(queue) + "' ";
  if (queue == kDeadQueueName) {
    return "queue " + name + " has no delivery limit of its own (declared by an older " +
           "plugin): a dead letter the broker hands out more often than its default limit " +
           "(20 on RabbitMQ 4.0 and later; webhooks-jobs peek and replay hand dead letters " +
           "out) is dropped; raise the limit with a policy: " + command +
           "'{\"delivery-limit\":" + std::to_string(kDeadQueueDeliveryLimit) + "}'";
  }
  // The policy carries the same four settings as DeadRoute, with their keys written without "x-",
  // so a change to one belongs in the other.
  return "queue " + name + " has no dead-letter route (declared by an older plugin): a job " +
         "the broker hands out more often than its delivery limit (20 on RabbitMQ 4.0 and " +
         "later) is dropped; give the queue the route with a policy: " + command +
         "'{\"dead-letter-exchange\":\"\",\"dead-letter-routing-key\":\"" +
         std::string(kDeadQueueName) +
         "\",\"dead-letter-strategy\":\"at-least-once\",\"overflow\":\"reject-publish\"}'";
}

}  // namespace whk
