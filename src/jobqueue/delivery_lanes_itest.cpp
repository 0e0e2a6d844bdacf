// ConsumeInLanes against a real broker, with jobs whose every run the test scripts: when a
// resting lane wakes, when a job waiting in its lane leaves, and when an acknowledgement goes
// out. Each test waits on the events themselves; a wait that runs out of patience (never
// reached on working code, where each event follows at once) is a failure, not a measurement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "jobqueue/delivery_lanes.h"
#include "queue/broker_address.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"
#include "queue/consumer_tag.h"
#include "support/test_broker.h"

namespace whk {
namespace {

using namespace std::chrono_literals;
using Clock = LaneJob::Clock;

// Far longer than anything here takes on working code.
constexpr auto kPatience = 30s;
// A rest or hold that the test never sees end.
constexpr auto kForever = std::chrono::duration_cast<std::chrono::milliseconds>(1h);

// What the jobs did, in order ("taken a1", "a1 run 1", ...).
class Events {
 public:
  void Add(std::string event) {
    MutexLock lock(mu_);
    events_.push_back(std::move(event));
    cv_.NotifyAll();
  }
  // False when `event` did not happen within kPatience.
  bool WaitFor(const std::string& event) {
    MutexLock lock(mu_);
    const auto until = Clock::now() + kPatience;
    while (std::find(events_.begin(), events_.end(), event) == events_.end()) {
      if (!cv_.WaitUntil(mu_, until)) {
        return std::find(events_.begin(), events_.end(), event) != events_.end();
      }
    }
    return true;
  }
  std::vector<std::string> all() {
    MutexLock lock(mu_);
    return events_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

// One run of a job: its body, which run it is (from 1), whether it runs as overdue, and its
// acknowledgement. Returns the job's rest in its lane, or none once it is placed.
using RunScript = std::function<std::optional<std::chrono::milliseconds>(
    const std::string& body, int run, bool overdue, const DeliveryAck& ack)>;

// A job whose lane is its body's first letter, that must leave `hold` after it was taken.
class ScriptedJob final : public LaneJob {
 public:
  ScriptedJob(std::string body, DeliveryAck ack, std::chrono::milliseconds hold,
              const RunScript& script, Events& events)
      : body_(std::move(body)),
        lane_(body_.substr(0, 1)),
        ack_(std::move(ack)),
        leave_by_(Clock::now() + hold),
        script_(script),
        events_(events) {}
  const std::string& lane() const override { return lane_; }
  Clock::time_point leave_by() const override { return leave_by_; }
  std::optional<std::chrono::milliseconds> Run(bool overdue, std::stop_token) override {
    ++runs_;
    events_.Add(body_ + " run " + std::to_string(runs_) + (overdue ? " overdue" : ""));
    return script_(body_, runs_, overdue, ack_);
  }

 private:
  const std::string body_;
  const std::string lane_;
  const DeliveryAck ack_;
  const Clock::time_point leave_by_;
  const RunScript& script_;
  Events& events_;
  int runs_ = 0;
};

class DeliveryLanesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = ::whk::testing::FindTestBroker();
    ASSERT_NE(broker_, nullptr) << "start a node first: eval \"$(scripts/rabbitmq-node.sh start)\"";
    connection_ = Dial();
    ASSERT_NE(connection_, nullptr);
    Result<std::unique_ptr<BrokerChannel>> channel = OpenBrokerChannel(*connection_);
    ASSERT_TRUE(channel.ok()) << channel.error().text();
    channel_ = std::move(channel).value();
    ASSERT_TRUE(channel_->DeclareQueue(queue_, false, false, /*exclusive=*/false, true).ok());
  }
  void TearDown() override {
    if (channel_) {
      channel_->DeleteQueue(queue_).IgnoreError();
      CloseChannel(*channel_).IgnoreError();
    }
    if (connection_) CloseConnection(*connection_).IgnoreError();
  }

  std::unique_ptr<BrokerConnection> Dial() {
    Result<std::unique_ptr<BrokerConnection>> connection =
        DialBroker(BrokerAddress::Build(broker_->user, broker_->pass, broker_->test_vhost_url()));
    EXPECT_TRUE(connection.ok()) << connection.error().text();
    return connection.ok() ? std::move(connection).value() : nullptr;
  }

  // Publishes `bodies` on a connection of their own, each confirmed.
  void Publish(const std::vector<std::string>& bodies) {
    std::unique_ptr<BrokerConnection> connection = Dial();
    ASSERT_NE(connection, nullptr);
    Result<std::unique_ptr<BrokerChannel>> channel = OpenBrokerChannel(*connection);
    ASSERT_TRUE(channel.ok()) << channel.error().text();
    ASSERT_FALSE((*channel)->SelectConfirms());
    for (const std::string& body : bodies) {
      ASSERT_FALSE((*channel)->Publish("", queue_, PublishProperties(), body));
      ASSERT_FALSE((*channel)->WaitForConfirms());
    }
    CloseChannel(**channel).IgnoreError();
    CloseConnection(*connection).IgnoreError();
  }

  // Consumes the queue with `prefetch`, in lanes of `workers` and `held`, until the test
  // stops it (when the returned thread is destroyed).
  std::jthread Consume(uint16_t prefetch, int workers, int held, std::chrono::milliseconds hold,
                       const RunScript& script) {
    EXPECT_FALSE(channel_->Qos(0, prefetch, false));
    EXPECT_TRUE(channel_->Consume(queue_, NextConsumerTag()).ok());
    return std::jthread([this, workers, held, hold, &script](std::stop_token stop) {
      ConsumeInLanes(
          *channel_, workers, held,
          [&](Delivery delivery, DeliveryAck ack, DeliveryAck) -> std::unique_ptr<LaneJob> {
            events_.Add("taken " + delivery.body);
            return std::make_unique<ScriptedJob>(delivery.body, std::move(ack), hold, script,
                                                 events_);
          },
          stop);
    });
  }

  void FinishedJobWakes(const std::string& a1_until, const std::string& a2_until);

  const ::whk::testing::TestBroker* broker_ = nullptr;
  const std::string queue_ = "whk-test-lanes-" + std::to_string(::getpid());
  std::unique_ptr<BrokerConnection> connection_;
  std::unique_ptr<BrokerChannel> channel_;
  Events events_;
};

// A job of a lane that finishes wakes the lane's job resting for a place in flight: it runs
// again at once, not when its rest ends. Two workers: a1 runs until `a1_until`; a2 rests "for
// ever" once `a2_until` happened. b, published once a2 runs, runs on the only free worker, so
// it comes after a2 is back in its lane (a1 waits for b) or after a1 has finished (a2 waits
// for b), and the test needs no timing to order the finish and the rest.
void DeliveryLanesTest::FinishedJobWakes(const std::string& a1_until, const std::string& a2_until) {
  Publish({"a1", "a2"});
  const RunScript script = [&](const std::string& body, int run, bool,
                               const DeliveryAck& ack) -> std::optional<std::chrono::milliseconds> {
    if (body == "a1") {
      EXPECT_TRUE(events_.WaitFor(a1_until));
    } else if (body == "a2" && run == 1) {
      if (!a2_until.empty()) {
        EXPECT_TRUE(events_.WaitFor(a2_until));
      }
      return kForever;
    }
    ack();
    return std::nullopt;
  };
  const std::jthread consumer = Consume(3, 2, 3, kForever, script);
  ASSERT_TRUE(events_.WaitFor("a1 run 1"));
  ASSERT_TRUE(events_.WaitFor("a2 run 1"));
  Publish({"b"});
  EXPECT_TRUE(events_.WaitFor("a2 run 2")) << ::testing::PrintToString(events_.all());
}

TEST_F(DeliveryLanesTest, FinishedJobWakesItsRestingLane) { FinishedJobWakes("b run 1", ""); }

// A job of the lane that finished while the other was still on its worker (about to ask for
// its rest) counts as well: that job does not rest.
TEST_F(DeliveryLanesTest, FinishedJobWakesAJobOfItsLaneAboutToRest) {
  FinishedJobWakes("a2 run 1", "b run 1");
}

// A job resting in its lane past its hold leaves at its hold (run as overdue), even on a quiet
// consumer where nothing else wakes the workers: not only once its rest is over.
TEST_F(DeliveryLanesTest, JobRestingPastItsHoldLeavesAtItsHold) {
  Publish({"h"});
  const RunScript script = [&](const std::string&, int run, bool,
                               const DeliveryAck& ack) -> std::optional<std::chrono::milliseconds> {
    if (run == 1) return kForever;
    ack();
    return std::nullopt;
  };
  const std::jthread consumer = Consume(1, 1, 1, 2s, script);
  ASSERT_TRUE(events_.WaitFor("h run 1"));
  EXPECT_TRUE(events_.WaitFor("h run 2 overdue")) << ::testing::PrintToString(events_.all());
}

// An acknowledgement a job queues while it still runs goes out at once: on a queue that hands
// out one delivery at a time (prefetch 1) the next delivery arrives while the first job still
// runs. Queued but left unsent until the job ends, the next delivery would never come.
TEST_F(DeliveryLanesTest, AcknowledgementOfARunningJobGoesOutAtOnce) {
  Publish({"a", "b"});
  const RunScript script = [&](const std::string& body, int, bool,
                               const DeliveryAck& ack) -> std::optional<std::chrono::milliseconds> {
    ack();
    if (body == "a") {
      EXPECT_TRUE(events_.WaitFor("taken b"));
    }
    return std::nullopt;
  };
  const std::jthread consumer = Consume(1, 2, 2, kForever, script);
  ASSERT_TRUE(events_.WaitFor("b run 1")) << ::testing::PrintToString(events_.all());
  const std::vector<std::string> events = events_.all();
  EXPECT_EQ(events, (std::vector<std::string>{"taken a", "a run 1", "taken b", "b run 1"}));
}

}  // namespace
}  // namespace whk
