// Both publishers against a real broker: a call whose bound has passed sends nothing, a
// failure that escapes a shared round leaves the kept channel to the next call, and every wait
// of a shared call (for a round, a dial, another call's write) ends by that call's own bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "jobqueue/broker_nodes.h"
#include "jobqueue/publisher.h"
#include "support/pausing_proxy.h"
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

  // A shared publisher that reaches the node through `proxy` (directly once dial_direct_ is
  // set), counting the dials that started and those that ended.
  std::unique_ptr<Publisher> SharedThrough(const ::whk::testing::PausingProxy& proxy) {
    RabbitMQSettings through = settings_;
    through.Publisher = PublisherMode::kShared;
    through.URL = proxy.hostport() + "/whk-tests";
    return MakePublisher(through, [this, real = NodesDialer(through, DialSettings()),
                                   direct = NodesDialer(settings_, DialSettings())] {
      ++dials_started_;
      Result<std::unique_ptr<BrokerConnection>> dialed = dial_direct_ ? direct() : real();
      ++dials_ended_;
      return dialed;
    });
  }
  int NodePort() const {
    return std::stoi(broker_->hostport.substr(broker_->hostport.rfind(':') + 1));
  }

  const ::whk::testing::TestBroker* broker_ = nullptr;
  std::unique_ptr<::whk::testing::BrokerQueueLock> lock_;
  RabbitMQSettings settings_;
  std::atomic<int> dials_started_{0};
  std::atomic<int> dials_ended_{0};
  std::atomic<bool> dial_direct_{false};
};

constexpr char kNotSentText[] =
    "Failed to publish message rabbitmq: the call's time ran out before the job was sent";
constexpr char kNoConfirmText[] =
    "Failed to publish message rabbitmq: no confirm from the broker within";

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

// The kept connection stops answering and is given up; the next calls must dial again, and that
// dial hangs (the broker's side says nothing). Each call ends at its own bound, reporting that
// its job was not sent, while the dial is still going on; a later call waits for that same dial
// instead of starting another. That dial fails after the calls gave up; the next call, with
// the broker in reach again, dials afresh instead of being handed that old failure.
TEST_F(PublisherTest, SharedCallEndsAtItsBoundWhileTheKeptChannelIsDialedAgain) {
  std::optional<::whk::testing::PausingProxy> proxy(std::in_place, NodePort());
  const std::unique_ptr<Publisher> publisher = SharedThrough(*proxy);
  ASSERT_FALSE(publisher->Publish("{}", Clock::now() + 30s));
  proxy->Pause();
  // Its confirm never comes: the wait ends the kept connection.
  const Error lost = publisher->Publish("{}", Clock::now() + 500ms);
  EXPECT_TRUE(lost.text().starts_with(kNoConfirmText)) << lost.text();
  EXPECT_EQ(dials_started_, 1);
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(publisher->Publish("{}", Clock::now() + 1s).text(), kNotSentText);
    EXPECT_EQ(dials_started_, 2);
    EXPECT_EQ(dials_ended_, 1);  // the call returned before its dial ended
  }
  dial_direct_ = true;
  proxy.reset();  // the hanging dial fails
  for (int polls = 0; dials_ended_ < 2 && polls < 3000; ++polls) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(dials_ended_, 2);
  EXPECT_FALSE(publisher->Publish("{}", Clock::now() + 30s));
  EXPECT_EQ(dials_started_, 3);
  EXPECT_EQ(JobQueue(), (::whk::testing::QueueCounts{2, 0}));
}

// A round holds the kept channel, waiting for a confirm that does not come; a call with a
// shorter bound arrives meanwhile. It fails at its own bound without its job being sent, while
// the round still waits: the round ends only when the test cuts the link afterwards (had it
// ended at its own bound instead, it would fail with the confirm wait's text).
TEST_F(PublisherTest, SharedCallArrivingWhileARoundIsBlockedEndsAtItsOwnBound) {
  std::optional<::whk::testing::PausingProxy> proxy(std::in_place, NodePort());
  const std::unique_ptr<Publisher> publisher = SharedThrough(*proxy);
  ASSERT_FALSE(publisher->Publish("{}", Clock::now() + 30s));
  proxy->Pause();
  Error held;
  std::jthread holder([&] { held = publisher->Publish("{}", Clock::now() + 20s); });
  std::this_thread::sleep_for(300ms);  // the holder's round is under way
  EXPECT_EQ(publisher->Publish("{}", Clock::now() + 1s).text(), kNotSentText);
  proxy.reset();  // the held connection ends, and the dial again is refused
  holder.join();
  EXPECT_TRUE(held.text().starts_with("Failed to dial rabbitmq: ")) << held.text();
  EXPECT_EQ(JobQueue(), (::whk::testing::QueueCounts{1, 0}));
}

// Two calls go out in one round while the broker stops reading from the connection (a memory
// alarm): a small job with a bound of 1 s and a job larger than the socket buffers with a
// bound of 20 s, whose write stalls. The small call ends at its own bound, while the large one
// is still stuck: the alarm is cleared only after the small call returned, and only then can
// the large job be written and confirmed.
TEST(SharedPublisherOnItsOwnNodeTest, CallOfARoundEndsAtItsBoundWhileALargeJobOfTheRoundIsStuck) {
  ::whk::testing::PrivateBrokerNode node;
  ASSERT_TRUE(node.ok());
  RabbitMQSettings settings{node.broker().user, node.broker().pass, node.broker().test_vhost_url()};
  settings.Publisher = PublisherMode::kShared;
  const std::unique_ptr<Publisher> publisher =
      MakePublisher(settings, NodesDialer(settings, DialSettings()));
  ASSERT_FALSE(publisher->Publish("{}", Clock::now() + 30s));  // the kept channel is up
  std::string output;
  ASSERT_EQ(
      ::whk::testing::RabbitmqCtl(node.broker(), "set_vm_memory_high_watermark 0.0001", &output), 0)
      << output;
  const std::string large(32 << 20, 'x');  // far more than the socket buffers hold
  Error first, small, stuck;
  {
    // The first call holds the kept channel until its own bound, so that the next two wait
    // and then go out together.
    std::jthread holder([&] { first = publisher->Publish("{}", Clock::now() + 700ms); });
    std::this_thread::sleep_for(200ms);
    std::jthread large_call([&] { stuck = publisher->Publish(large, Clock::now() + 20s); });
    small = publisher->Publish("{}", Clock::now() + 1s);
    EXPECT_EQ(
        ::whk::testing::RabbitmqCtl(node.broker(), "set_vm_memory_high_watermark 0.4", &output), 0)
        << output;
  }
  EXPECT_TRUE(first);
  ASSERT_TRUE(small);
  EXPECT_TRUE(small.text().starts_with("Failed to publish message rabbitmq: ")) << small.text();
  EXPECT_FALSE(stuck) << stuck.text();  // had the small call waited for it, it would have failed
  EXPECT_GE(::whk::testing::ReadQueueCounts(node.broker(), std::string(kJobQueueName)).ready, 2);
}

}  // namespace
}  // namespace whk
