// The shared publisher (rabbitmq.publisher: shared) against the private RabbitMQ node.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "support/rabbitmq_test_fixture.h"
#include "support/test_broker.h"
#include "webhooks/rabbitmq.h"

namespace whk {
namespace {

using namespace std::chrono_literals;
using namespace ::whk::rabbitmq_itest;

RabbitMQSettings Shared(RabbitMQSettings settings) {
  settings.Publisher = PublisherMode::kShared;
  return settings;
}

// Connections the node has open on the tests' virtual host.
size_t TestVhostConnections(const TestBroker& broker) {
  std::string out;
  EXPECT_EQ(
      ::whk::testing::RabbitmqCtl(broker, "list_connections -q --no-table-headers vhost", &out), 0)
      << out;
  size_t count = 0;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    if (out.substr(start, end - start).find(TestBroker::kTestVhost) != std::string::npos) ++count;
  }
  return count;
}

// Concurrent calls all go over one connection, each confirmed, with the usual lines.
TEST_F(RabbitMQTest, SharedPublisherQueuesConcurrentCallsOverOneConnection) {
  RabbitMQ rabbit(Shared(Settings(*broker_)), RealEnv(), log_, FastTimings());
  constexpr int kThreads = 5;
  constexpr int kPerThread = 10;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string id = std::to_string(t) + "-" + std::to_string(i);
          if (rabbit.SendMessage(id, Job(id))) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(TestVhostConnections(*broker_), 1u);
  EXPECT_EQ(JobQueueDepth(*broker_), static_cast<uint32_t>(kThreads * kPerThread));
  const std::vector<std::string> info = Info();
  EXPECT_EQ(info.size(), static_cast<size_t>(2 * kThreads * kPerThread));
  EXPECT_EQ(Count(info, "Enviar MSG: Mensaje publicado 3-7"), 1u);
  EXPECT_TRUE(Errors().empty());
}

// The broker goes away and comes back: the call made while it is away fails with the
// per-job publisher's text and claims nothing; the next call connects again. No confirmed
// job is lost.
TEST_F(RabbitMQTest, SharedPublisherReconnectsAfterTheBrokerWentAway) {
  ::whk::testing::PrivateBrokerNode node;
  ASSERT_TRUE(node.ok());
  RabbitMQ rabbit(Shared(Settings(node.broker())), RealEnv(), log_, FastTimings());
  ASSERT_FALSE(rabbit.SendMessage("before", Job("before")));
  std::string output;
  ASSERT_EQ(::whk::testing::RabbitmqCtl(node.broker(), "stop_app", &output), 0) << output;
  const Error away = rabbit.SendMessage("away", Job("away"));
  ASSERT_TRUE(away);
  EXPECT_TRUE(away.text().starts_with("Failed to dial rabbitmq: ")) << away.text();
  ASSERT_EQ(::whk::testing::RabbitmqCtl(node.broker(), "start_app", &output), 0) << output;
  EXPECT_FALSE(rabbit.SendMessage("after", Job("after")));
  EXPECT_EQ(JobQueueDepth(node.broker()), 2u);
  const std::vector<std::string> info = Info();
  EXPECT_EQ(Count(info, "Enviar MSG: Mensaje publicado before"), 1u);
  EXPECT_EQ(Count(info, "Enviar MSG: Mensaje publicado away"), 0u);
  EXPECT_EQ(Count(info, "Enviar MSG: Mensaje publicado after"), 1u);
  EXPECT_EQ(Errors(), (std::vector<std::string>{away.text()}));
}

// Concurrent calls go out in batches that share one confirm wait. The broker stops while
// batches are out and comes back: a call that succeeded had its own job confirmed (every one
// of them is still on the durable queue afterwards), calls made while it is away fail, and the
// calls after it comes back succeed again over a new connection.
TEST_F(RabbitMQTest, SharedPublisherBatchesClaimOnlyConfirmedJobsAcrossABrokerStop) {
  ::whk::testing::PrivateBrokerNode node;
  ASSERT_TRUE(node.ok());
  RabbitMQ rabbit(Shared(Settings(node.broker())), RealEnv(), log_, FastTimings());
  constexpr int kThreads = 8;
  std::atomic<int> succeeded{0}, failed{0};
  std::atomic<bool> stop_calls{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; !stop_calls; ++i) {
          const std::string id = std::to_string(t) + "-" + std::to_string(i);
          if (rabbit.SendMessage(id, Job(id))) {
            ++failed;
            std::this_thread::sleep_for(10ms);  // a host would not call again at once either
          } else {
            ++succeeded;
          }
        }
      });
    }
    std::this_thread::sleep_for(300ms);
    std::string output;
    EXPECT_EQ(::whk::testing::RabbitmqCtl(node.broker(), "stop_app", &output), 0) << output;
    const int failed_before_start = failed;
    EXPECT_EQ(::whk::testing::RabbitmqCtl(node.broker(), "start_app", &output), 0) << output;
    EXPECT_GT(failed_before_start, 0);
    const int succeeded_after_start = succeeded;
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (succeeded < succeeded_after_start + 3 * kThreads &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(20ms);
    }
    stop_calls = true;
  }
  EXPECT_GE(succeeded.load(), 3 * kThreads);
  // Each succeeded call wrote its "Mensaje publicado" line; its job is on the queue.
  const uint32_t depth = JobQueueDepth(node.broker());
  EXPECT_GE(depth, static_cast<uint32_t>(succeeded.load()));
  EXPECT_LE(depth, static_cast<uint32_t>(succeeded.load() + failed.load()));
  size_t published = 0;
  for (const std::string& line : Info()) {
    if (line.find("Enviar MSG: Mensaje publicado ") != std::string::npos) ++published;
  }
  EXPECT_EQ(published, static_cast<size_t>(succeeded.load()));
}

}  // namespace
}  // namespace whk
