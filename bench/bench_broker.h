// What the benchmarks that need a broker node share: the node the test set-up started, and the
// plugin's `rabbitmq` settings for it.
#pragma once

#include <benchmark/benchmark.h>

#include "jobqueue/settings.h"
#include "support/test_broker.h"

namespace whk {

// The node of WEBHOOKS_TEST_AMQP_URL; null (and the benchmark skipped) without one.
inline const testing::TestBroker* BrokerOrSkip(benchmark::State& state) {
  const testing::TestBroker* broker = testing::FindTestBroker();
  if (broker == nullptr) state.SkipWithError("WEBHOOKS_TEST_AMQP_URL is not set");
  return broker;
}

// The plugin's settings for the node, over plain AMQP.
inline RabbitMQSettings Settings(const testing::TestBroker& broker) {
  return RabbitMQSettings{.User = broker.user, .Pass = broker.pass, .URL = broker.hostport};
}

}  // namespace whk
