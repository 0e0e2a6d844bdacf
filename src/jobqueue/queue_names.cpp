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

std::string DelayQueueName(std::chrono::milliseconds wait) {
  return std::string(kDelayQueuePrefix) + std::to_string(wait.count());
}

FieldTable DelayQueueArguments(std::chrono::milliseconds wait, BrokerQueueType type) {
  FieldTable arguments = {
      {"x-message-ttl", static_cast<int64_t>(wait.count())},
      {"x-dead-letter-exchange", std::string()},
      {"x-dead-letter-routing-key", std::string(kJobQueueName)},
  };
  for (auto& entry : JobQueueArguments(type)) arguments.push_back(std::move(entry));
  if (type == BrokerQueueType::kQuorum) {
    arguments.emplace_back("x-dead-letter-strategy", std::string("at-least-once"));
    arguments.emplace_back("x-overflow", std::string("reject-publish"));
  }
  return arguments;
}

bool IsDelayQueueName(std::string_view queue) {
  if (!queue.starts_with(kDelayQueuePrefix)) return false;
  const std::string_view wait = queue.substr(kDelayQueuePrefix.size());
  return !wait.empty() && wait.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string OrderedQueueName(std::string_view endpoint) {
  const uint64_t hash = Fnv1a64(endpoint);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kOrderedQueuePrefix);
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(hash >> shift) & 0xf];
  return name;
}

FieldTable OrderedQueueArguments(BrokerQueueType type) {
  FieldTable arguments = {{"x-single-active-consumer", true}};
  for (auto& entry : JobQueueArguments(type)) arguments.push_back(std::move(entry));
  return arguments;
}

bool IsOrderedQueueName(std::string_view queue) {
  if (!queue.starts_with(kOrderedQueuePrefix)) return false;
  const std::string_view hash = queue.substr(kOrderedQueuePrefix.size());
  return hash.size() == 16 && hash.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string QueueForEndpoint(std::string_view endpoint,
                             const std::vector<std::string>& ordered_queues) {
  std::string queue = OrderedQueueName(endpoint);
  if (std::find(ordered_queues.begin(), ordered_queues.end(), queue) != ordered_queues.end()) {
    return queue;
  }
  return std::string(kJobQueueName);
}

FieldTable QueueArgumentsFor(std::string_view queue, BrokerQueueType type) {
  if (IsOrderedQueueName(queue)) return OrderedQueueArguments(type);
  return JobQueueArguments(type);
}

}  // namespace whk
