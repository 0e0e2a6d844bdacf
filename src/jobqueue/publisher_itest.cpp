// Both publishers against a real broker: a call whose bound has passed sends nothing, and a
// failure that escapes a shared round leaves the kept channel to the next call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "jobqueue/broker_nodes.h"
#include "jobqueue/publisher.h"
#include "support/test_broker.h"
#include "support/test_job_queue.h"

namespace whk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = ::whk::testing::FindTestBroker();
    ASSERT_NE(broker_, nullptr) << "start a node first: eval \"$(scripts/rabbitmq-node.sh start)\"";
    lock_ = std::make_unique<::whk::testing::BrokerQueueLock>(*broker_);
    ASSERT_FALSE(::whk::testing::DeleteTestJobQueue(*broker_));
    settings_ = RabbitMQSettings{broker_->user, broker_->pass, broker_->test_vhost_url()};
  }
  void TearDown() override {
    if (broker_ != nullptr) ::whk::testing::DeleteTestJobQueue(*broker_).IgnoreError();
  }
  ::whk::testing::QueueCounts JobQueue() const {
    return ::whk::testing::ReadQueueCounts(*broker_, std::string(kJobQueueName));
  }

  const ::whk::testing::TestBroker* broker_ = nullptr;
  std::unique_ptr<::whk::testing::BrokerQueueLock> lock_;
  RabbitMQSettings settings_;
};

// A call whose bound passed before its job went out fails without sending it: the broker holds
// only the jobs of the calls that succeeded.
TEST_F(PublisherTest, CallWhoseBoundHasPassedSendsNothing) {
  for (const PublisherMode mode : {PublisherMode::kPerJob, PublisherMode::kShared}) {
    SCOPED_TRACE(mode == PublisherMode::kShared ? "shared" : "per-job");
    ASSERT_FALSE(::whk::testing::DeleteTestJobQueue(*broker_));
    settings_.Publisher = mode;
    const std::unique_ptr<Publisher> publisher =
        MakePublisher(settings_, NodesDialer(settings_, DialSettings()));
    ASSERT_FALSE(publisher->Publish("{}", Clock::now() + 30s));
    EXPECT_EQ(publisher->Publish("{}", Clock::now() - 1ms).text(),
              "Failed to publish message rabbitmq: the call's time ran out before the job was "
              "sent");
    ASSERT_FALSE(publisher->Publish("{}", Clock::now() + 30s));
    EXPECT_EQ(JobQueue(), (::whk::testing::QueueCounts{2, 0}));
  }
}

// A failure that escapes a shared round (here the dial throws) frees the kept channel: the next
// call is published instead of waiting forever for a round that never ends.
TEST_F(PublisherTest, SharedRoundThatThrowsLeavesTheChannelToTheNextCall) {
  settings_.Publisher = PublisherMode::kShared;
  std::atomic<int> dials{0};
  const BrokerDialer real = NodesDialer(settings_, DialSettings());
  std::unique_ptr<Publisher> publisher =
      MakePublisher(settings_, [&]() -> Result<std::unique_ptr<BrokerConnection>> {
        if (dials++ == 0) throw std::runtime_error("out of memory");
        return real();
      });
  EXPECT_THROW(publisher->Publish("{}", Clock::now() + 30s).IgnoreError(), std::runtime_error);
  std::future<Error> next =
      std::async(std::launch::async, [&] { return publisher->Publish("{}", Clock::now() + 30s); });
  if (next.wait_for(40s) != std::future_status::ready) {
    // Left behind on purpose: waiting for them would hang the test binary.
    IgnoreResult(new std::future<Error>(std::move(next)));
    IgnoreResult(publisher.release());
    FAIL() << "the next call never returned";
  }
  EXPECT_FALSE(next.get());
  EXPECT_EQ(JobQueue(), (::whk::testing::QueueCounts{1, 0}));
}

}  // namespace
}  // namespace whk
