// Test helpers for the private RabbitMQ node that scripts/rabbitmq-node.sh starts.
#pragma once

#include <string>

namespace whk::testing {

// The node named by WEBHOOKS_TEST_AMQP_URL (amqp://USER:PASS@HOST:PORT/) and
// WEBHOOKS_TEST_RABBITMQ_DIR.
struct TestBroker {
  std::string user;
  std::string pass;
  std::string hostport;  // "127.0.0.1:PORT": the configuration's URL value
  std::string dir;       // the node's directory; empty when not given
};

// The node from the environment, or nullptr when WEBHOOKS_TEST_AMQP_URL is unset or malformed.
const TestBroker* FindTestBroker();

// Fails the current test (and returns from it) when no node is configured.
#define WHK_REQUIRE_TEST_BROKER(var)                                                    \
  const ::whk::testing::TestBroker* var = ::whk::testing::FindTestBroker();            \
  if (var == nullptr) {                                                                 \
    FAIL() << "WEBHOOKS_TEST_AMQP_URL is not set; start a node first: "                 \
              "eval \"$(scripts/rabbitmq-node.sh start)\" (scripts/test.sh does this)"; \
  }

// Holds an exclusive lock on the node's shared job queue for its lifetime, so tests in
// different processes that use the queue "eventos_webhooks" run one after another.
class BrokerQueueLock {
 public:
  explicit BrokerQueueLock(const TestBroker& broker);
  ~BrokerQueueLock();
  BrokerQueueLock(const BrokerQueueLock&) = delete;
  BrokerQueueLock& operator=(const BrokerQueueLock&) = delete;

 private:
  int fd_ = -1;
};

// Runs `scripts/rabbitmq-node.sh ctl DIR args` against the node; returns its exit status and
// puts its combined output in *output (when given).
int RabbitmqCtl(const TestBroker& broker, const std::string& args, std::string* output = nullptr);

}  // namespace whk::testing
