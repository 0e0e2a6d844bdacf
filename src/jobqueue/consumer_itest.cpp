// JobConsumer against a real broker with handlers that answer each outcome: a deferred job is
// tried again at the same attempt, in the consumer or through a delay queue; a dropped job is
// acknowledged. The broker's own counts show nothing is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "jobqueue/consumer.h"
#include "jobqueue/publisher.h"
#include "jobqueue/queue_names.h"
#include "support/manual_env.h"
#include "support/test_broker.h"
#include "support/test_job_queue.h"

namespace whk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NoLog final : public ConsumerLog {
 public:
  void Info(std::string_view) const override {}
  void Error(std::string_view) const override {}
};

// Answers each attempt from a script and records the attempt numbers and times.
class ScriptedHandler final : public JobHandler {
 public:
  explicit ScriptedHandler(std::vector<JobOutcome> script) : script_(std::move(script)) {}

  JobOutcome Attempt(const Delivery&, int attempt, bool) override {
    MutexLock lock(mu_);
    attempts_.push_back(attempt);
    times_.push_back(Clock::now());
    cv_.NotifyAll();
    const size_t call = attempts_.size() - 1;
    return call < script_.size() ? script_[call] : JobOutcome::Delivered();
  }

  bool WaitForAttempts(size_t n) {
    MutexLock lock(mu_);
    const auto until = Clock::now() + 60s;
    while (attempts_.size() < n) {
      if (!cv_.WaitUntil(mu_, until) && attempts_.size() < n) return false;
    }
    return true;
  }
  std::vector<int> attempts() {
    MutexLock lock(mu_);
    return attempts_;
  }
  std::vector<Clock::time_point> times() {
    MutexLock lock(mu_);
    return times_;
  }

 private:
  const std::vector<JobOutcome> script_;
  Mutex mu_;
  CondVar cv_;
  std::vector<int> attempts_ GUARDED_BY(mu_);
  std::vector<Clock::time_point> times_ GUARDED_BY(mu_);
};

class JobConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = ::whk::testing::FindTestBroker();
    ASSERT_NE(broker_, nullptr) << "start a node first: eval \"$(scripts/rabbitmq-node.sh start)\"";
    lock_ = std::make_unique<::whk::testing::BrokerQueueLock>(*broker_);
    ASSERT_FALSE(::whk::testing::DeleteTestQueues(*broker_, Queues()));
    settings_ = RabbitMQSettings{broker_->user, broker_->pass, broker_->test_vhost_url()};
    timings_.cycle_wait = 50ms;
    timings_.retry_waits = {100ms, 150ms, 200ms, 250ms};
  }
  void TearDown() override {
    if (broker_ != nullptr) ::whk::testing::DeleteTestQueues(*broker_, Queues()).IgnoreError();
  }
  std::vector<std::string> Queues() const {
    std::vector<std::string> queues{std::string(kJobQueueName)};
    for (const auto wait : timings_.retry_waits) queues.push_back(DelayQueueName(wait));
    return queues;
  }
  void PublishJob() {
    const std::unique_ptr<Publisher> publisher =
        MakePublisher(settings_, NodesDialer(settings_, timings_.dial));
    ASSERT_FALSE(publisher->Publish("{}", Clock::now() + 30s));
  }
  // Runs a consumer with `handler` until it made `attempts` attempts and the job queue is
  // empty, then stops it.
  void Run(DeliveryOptions delivery, ScriptedHandler& handler, size_t attempts) {
    const NoLog log;
    JobConsumer consumer(settings_, delivery, RealEnv(), log, timings_);
    std::jthread thread([&](std::stop_token stop) { consumer.RunUntil(handler, stop); });
    ASSERT_TRUE(handler.WaitForAttempts(attempts));
    const auto until = Clock::now() + 60s;
    while (::whk::testing::ReadQueueCounts(*broker_, std::string(kJobQueueName)) !=
           ::whk::testing::QueueCounts{0, 0}) {
      ASSERT_LT(Clock::now(), until);
      std::this_thread::sleep_for(50ms);
    }
  }

  const ::whk::testing::TestBroker* broker_ = nullptr;
  std::unique_ptr<::whk::testing::BrokerQueueLock> lock_;
  RabbitMQSettings settings_;
  JobQueueTimings timings_;
};

TEST_F(JobConsumerTest, DeferredJobIsTriedAgainAtTheSameAttempt) {
  const struct {
    const char* name;
    RetryMode retries;
    std::chrono::milliseconds least_gap;  // a delay queue rounds 120 ms up to 150 ms
  } cases[] = {{"inline", RetryMode::kInline, 120ms}, {"queued", RetryMode::kQueue, 150ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublishJob();
    ScriptedHandler handler({JobOutcome::Deferred(120ms), JobOutcome::Delivered()});
    Run({.Retries = c.retries}, handler, 2);
    EXPECT_EQ(handler.attempts(), (std::vector<int>{1, 1}));
    const std::vector<Clock::time_point> times = handler.times();
    EXPECT_GE(times[1] - times[0], c.least_gap);
    const auto all = ::whk::testing::ReadAllQueueCounts(*broker_);
    for (const auto wait : timings_.retry_waits) {
      const auto found = all.find(DelayQueueName(wait));
      if (found != all.end()) {
        EXPECT_EQ(found->second, (::whk::testing::QueueCounts{0, 0}));
      }
    }
  }
}

TEST_F(JobConsumerTest, DroppedJobIsAcknowledgedOnce) {
  PublishJob();
  ScriptedHandler handler({JobOutcome::Dropped()});
  Run({}, handler, 1);
  std::this_thread::sleep_for(300ms);  // it would have come back by now
  EXPECT_EQ(handler.attempts(), (std::vector<int>{1}));
}

}  // namespace
}  // namespace whk
