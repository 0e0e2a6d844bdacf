#include "jobqueue/queue_names.h"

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

}  // namespace whk
