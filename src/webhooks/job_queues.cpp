#include "webhooks/job_queues.h"

#include "queue/broker_channel.h"

namespace whk {

FieldTable JobQueueArguments(BrokerQueueType type) {
  if (type == BrokerQueueType::kQuorum) return {{"x-queue-type", std::string("quorum")}};
  return {};
}

std::string DelayQueueName(std::chrono::milliseconds wait) {
  return std::string(kJobQueueName) + ".delay." + std::to_string(wait.count());
}

FieldTable DelayQueueArguments(std::chrono::milliseconds wait, BrokerQueueType type) {
  FieldTable arguments = {
      {"x-message-ttl", static_cast<int64_t>(wait.count())},
      {"x-dead-letter-exchange", std::string()},
      {"x-dead-letter-routing-key", std::string(kJobQueueName)},
  };
  for (auto& entry : JobQueueArguments(type)) arguments.push_back(std::move(entry));
  return arguments;
}

std::vector<BrokerAddress> BrokerAddresses(const RabbitMQSettings& settings) {
  if (settings.Nodes.empty()) {
    return {BrokerAddress::Build(settings.User, settings.Pass, settings.URL)};
  }
  const size_t slash = settings.URL.find('/');
  const std::string path = slash == std::string::npos ? "" : settings.URL.substr(slash);
  std::vector<BrokerAddress> addresses;
  for (const std::string& node : settings.Nodes) {
    addresses.push_back(BrokerAddress::Build(settings.User, settings.Pass, node + path));
  }
  return addresses;
}

Result<std::unique_ptr<BrokerConnection>> DialFirst(const std::vector<BrokerAddress>& addresses,
                                                    const DialSettings& settings) {
  std::string failures;
  Error last = Error::New("no broker address");
  for (const BrokerAddress& address : addresses) {
    Result<std::unique_ptr<BrokerConnection>> dialed = DialBroker(address, settings);
    if (dialed.ok()) return dialed;
    last = dialed.error();
    if (!failures.empty()) failures += "; ";
    failures += last.text();
  }
  if (addresses.size() == 1) return last;
  return Error::New(std::move(failures));
}

}  // namespace whk
