// Ordered queues at the edges of the hold and of the connection, against a real RabbitMQ node,
// with a scripted handler in place of the endpoints so that every attempt (and every deferral)
// the consumer asks for is counted: a head whose connection the broker closed while it rested,
// a head spent when its channel closed, short hold limits on classic queues, quorum queues near
// the hold's end, and a head's attempt while another job's copy waits for a blocked broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "jobqueue/job_handler.h"
#include "metrics/metrics.h"
#include "support/rabbitmq_test_fixture.h"
#include "support/test_broker.h"

namespace whk {
namespace {

using namespace std::chrono_literals;
using namespace ::whk::rabbitmq_itest;
using ::whk::testing::QueueCounts;
using ::whk::testing::ReadAllQueueCounts;

// One call of a job's Attempt: which consumer made it, the job's body and the attempt number.
struct Call {
  int consumer = 0;
  std::string body;
  int attempt = 0;
  bool operator==(const Call&) const = default;
};

void PrintTo(const Call& call, std::ostream* out) {
  *out << "{" << call.consumer << ", " << call.body << ", " << call.attempt << "}";
}

// Every call of every consumer of a test, in the order they were made. Thread-safe.
class Calls {
 public:
  void Add(Call call) {
    MutexLock lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<Call> All() const {
    MutexLock lock(mu_);
    return calls_;
  }
  // The calls for the jobs whose body starts with `prefix`.
  std::vector<Call> Of(const std::string& prefix) const {
    std::vector<Call> of;
    for (const Call& call : All()) {
      if (call.body.rfind(prefix, 0) == 0) of.push_back(call);
    }
    return of;
  }
  bool Has(const Call& call) const {
    const std::vector<Call> all = All();
    return std::find(all.begin(), all.end(), call) != all.end();
  }

 private:
  mutable Mutex mu_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
};

// (body, attempt, last) -> the attempt's outcome.
using Script = std::function<JobOutcome(const std::string& body, int attempt, bool last)>;

// Jobs whose lane is the first letter of their body and whose schedule is `waits`; each attempt
// is recorded in `calls` as consumer `consumer`'s and answered by `script`.
class ScriptedJobs final : public JobHandler {
 public:
  ScriptedJobs(int consumer, Calls& calls, std::vector<std::chrono::milliseconds> waits,
               Script script)
      : consumer_(consumer), calls_(calls), waits_(std::move(waits)), script_(std::move(script)) {}
  // The jobs of `lane` have the schedule `waits` instead.
  ScriptedJobs& WithWaits(const std::string& lane, std::vector<std::chrono::milliseconds> waits) {
    lane_waits_[lane] = std::move(waits);
    return *this;
  }

  std::unique_ptr<TakenJob> Take(const Delivery& delivery) override {
    return std::make_unique<Job>(*this, delivery.body);
  }

 private:
  class Job final : public TakenJob {
   public:
    Job(ScriptedJobs& jobs, std::string body)
        : jobs_(jobs), body_(std::move(body)), lane_(body_.substr(0, 1)) {}
    const std::string& Lane() const override { return lane_; }
    const std::vector<std::chrono::milliseconds>* RetryWaits() const override {
      const auto it = jobs_.lane_waits_.find(lane_);
      return it != jobs_.lane_waits_.end() ? &it->second : &jobs_.waits_;
    }
    JobOutcome Attempt(int attempt, bool last) override {
      jobs_.calls_.Add({jobs_.consumer_, body_, attempt});
      return jobs_.script_(body_, attempt, last);
    }

   private:
    ScriptedJobs& jobs_;
    const std::string body_;
    const std::string lane_;
  };

  const int consumer_;
  Calls& calls_;
  const std::vector<std::chrono::milliseconds> waits_;
  std::map<std::string, std::vector<std::chrono::milliseconds>> lane_waits_;  // set before use
  const Script script_;
};

class OrderedHoldsTest : public RabbitMQTest {
 protected:
  void SetUp() override {
    RabbitMQTest::SetUp();
    for (const std::string& queue : kOrdered) DeleteQueue(*broker_, queue);
  }
  void TearDown() override {
    if (broker_ != nullptr) {
      for (const std::string& queue : kOrdered) DeleteQueue(*broker_, queue);
    }
    RabbitMQTest::TearDown();
  }

  // Publishes `bodies` in turn to `queue` (the job queue or an ordered one) through `rabbit`.
  static void Publish(RabbitMQ& rabbit, const std::string& queue,
                      const std::vector<std::string>& bodies) {
    for (const std::string& body : bodies) {
      const Error error =
          rabbit.SendJobWithin(body, queue, body, std::chrono::steady_clock::now() + 10s);
      ASSERT_FALSE(error) << error.text();
    }
  }

  // How many entries of `entries` contain `text`.
  static size_t Containing(const std::vector<std::string>& entries, const std::string& text) {
    size_t count = 0;
    for (const std::string& entry : entries) count += entry.find(text) != std::string::npos;
    return count;
  }

  // The broker's counts of `queues`, as read at the end of a test.
  static std::map<std::string, QueueCounts> CountsOf(const TestBroker& broker,
                                                     const std::vector<std::string>& queues) {
    const std::map<std::string, QueueCounts> all = ReadAllQueueCounts(broker);
    std::map<std::string, QueueCounts> counts;
    for (const std::string& queue : queues) {
      const auto it = all.find(queue);
      counts[queue] = it == all.end() ? QueueCounts{} : it->second;
    }
    return counts;
  }

  // Waits until the broker (the shared node unless given) shows `expected` for the queues it
  // names.
  bool AwaitCounts(const std::map<std::string, QueueCounts>& expected,
                   const TestBroker* broker = nullptr) const {
    std::vector<std::string> queues;
    for (const auto& [queue, counts] : expected) queues.push_back(queue);
    return Eventually(
        [&] { return CountsOf(broker != nullptr ? *broker : *broker_, queues) == expected; });
  }

  void CloseAllConnections() const {
    std::string output;
    ASSERT_EQ(::whk::testing::RabbitmqCtl(*broker_,
                                          std::string("close_all_connections -p ") +
                                              ::whk::testing::TestBroker::kTestVhost +
                                              " 'closed by the test'",
                                          &output),
              0)
        << output;
  }

  const std::vector<std::string> kOrdered = {OrderedQueueName("http://127.0.0.1:9/holds-a"),
                                             OrderedQueueName("http://127.0.0.1:9/holds-b")};
};

JobOutcome Fails() { return JobOutcome::Failed(Error::New("500")); }

// The broker closes the connection while the head a0 rests before its second attempt, with
// the consumer's lanes full (m0 waits a moment in its own lane, so the reading task reads
// nothing). A second consumer takes over the ordered queue and delivers a0, then a1. The first
// consumer makes no attempt when a0's rest ends: the endpoint sees a0 (failed), a0, a1, never
// a0 again after a1.
TEST_F(OrderedHoldsTest, RestingHeadMakesNoAttemptOnAConnectionTheBrokerClosed) {
  Calls calls;
  std::atomic<bool> m_waits{true};
  ScriptedJobs first(1, calls, {5s}, [&](const std::string& body, int attempt, bool) {
    if (body == "m0" && m_waits) return JobOutcome::Deferred(500ms, /*moment=*/true);
    if (body == "a0" && attempt == 1) return Fails();
    return JobOutcome::Delivered();
  });
  ScriptedJobs second(2, calls, {5s},
                      [](const std::string&, int, bool) { return JobOutcome::Delivered(); });
  DeliveryOptions delivery{RetryMode::kInline, 1};
  delivery.HeldDeliveries = 1;  // the lanes hold m0 and the ordered head: full
  delivery.OrderedQueues = {kOrdered[0]};
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, FastTimings(), delivery);
  RabbitMQ other(Settings(*broker_), RealEnv(), log_, FastTimings(), delivery);
  ASSERT_NO_FATAL_FAILURE(Publish(rabbit, std::string(kJobQueueName), {"m0"}));
  ASSERT_NO_FATAL_FAILURE(Publish(rabbit, kOrdered[0], {"a0", "a1"}));
  const auto cycles = [&] { return Count(Info(), "Recibir MSG: Recibiendo mensajes"); };
  {
    std::jthread one([&](std::stop_token stop) { rabbit.ReceiveJobsUntil(first, stop); });
    ASSERT_TRUE(Eventually([&] { return calls.Has({1, "a0", 1}) && calls.Has({1, "m0", 1}); }));
    ASSERT_NO_FATAL_FAILURE(CloseAllConnections());
    std::jthread two([&](std::stop_token stop) { other.ReceiveJobsUntil(second, stop); });
    ASSERT_TRUE(Eventually([&] {
      return calls.Has({2, "a1", 1});
    })) << ::testing::PrintToString(calls.All());
    // The first consumer's next cycle begins only once a0 left its lane (m0 still waits).
    ASSERT_TRUE(Eventually([&] { return cycles() >= 3; }));
    m_waits = false;
    ASSERT_TRUE(AwaitCounts({{kOrdered[0], {0, 0}}, {std::string(kJobQueueName), {0, 0}}}));
  }
  std::cout << "[ calls    ] " << ::testing::PrintToString(calls.Of("a")) << "\n";
  EXPECT_EQ(calls.Of("a"), (std::vector<Call>{{1, "a0", 1}, {2, "a0", 1}, {2, "a1", 1}}));
}

// d0 fails its last attempt as the broker closes the connection, and its dead letter is
// refused: it comes back to the consumer's next cycle spent, and only its dead letter is tried
// again; its last attempt is never made twice.
TEST_F(OrderedHoldsTest, HeadSpentAsItsChannelClosedNeverRepeatsItsLastAttempt) {
  ::whk::testing::RefusingPolicy refuse(*broker_, std::string(kDeadQueueName));
  ASSERT_TRUE(refuse.ok());
  Calls calls;
  std::atomic<bool> closed{false};
  ScriptedJobs jobs(1, calls, {50ms}, [&](const std::string& body, int, bool last) {
    if (body != "d0") return JobOutcome::Delivered();
    if (last && !closed.exchange(true)) {
      CloseAllConnections();
      std::this_thread::sleep_for(300ms);  // the close reaches our socket
    }
    return Fails();
  });
  RabbitMQSettings settings = Settings(*broker_);
  settings.DeadLetters = true;
  DeliveryOptions delivery{RetryMode::kInline, 1};
  delivery.OrderedQueues = {kOrdered[0]};
  RabbitMQ rabbit(settings, RealEnv(), log_, FastTimings(), delivery);
  ASSERT_NO_FATAL_FAILURE(Publish(rabbit, kOrdered[0], {"d0", "d1"}));
  const std::string refused = "Failed to dead-letter event rabbitmq: ";
  {
    std::jthread consumer([&](std::stop_token stop) { rabbit.ReceiveJobsUntil(jobs, stop); });
    // Refused in the first cycle, and again in the next one.
    ASSERT_TRUE(Eventually([&] {
      return Count(Info(), "Recibir MSG: Recibiendo mensajes") >= 2 &&
             Containing(Errors(), refused) >= 2;
    }));
    refuse.Lift();
    ASSERT_TRUE(Eventually([&] { return calls.Has({1, "d1", 1}); }));
    ASSERT_TRUE(AwaitCounts({{kOrdered[0], {0, 0}}, {std::string(kDeadQueueName), {1, 0}}}));
  }
  EXPECT_EQ(calls.All(), (std::vector<Call>{{1, "d0", 1}, {1, "d0", 2}, {1, "d1", 1}}));
}

// A hold limit shorter than the attempt allowance (one minute) still leaves an ordered job
// half of it in its lane: every job is attempted and delivered, none handed back for ever.
TEST_F(OrderedHoldsTest, HoldShorterThanTheAttemptAllowanceStillDeliversOrderedJobs) {
  for (const auto hold : {1000ms, 2000ms}) {
    SCOPED_TRACE(::testing::PrintToString(hold.count()) + " ms");
    Calls calls;
    ScriptedJobs jobs(1, calls, {50ms},
                      [](const std::string&, int, bool) { return JobOutcome::Delivered(); });
    RabbitMQTimings timings = FastTimings();
    timings.hold = HoldLimits{hold, 60s};
    DeliveryOptions delivery{RetryMode::kInline, 1};
    delivery.OrderedQueues = {kOrdered[0]};
    RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, timings, delivery);
    ASSERT_NO_FATAL_FAILURE(Publish(rabbit, kOrdered[0], {"o0", "o1"}));
    {
      std::jthread consumer([&](std::stop_token stop) { rabbit.ReceiveJobsUntil(jobs, stop); });
      ASSERT_TRUE(Eventually([&] { return calls.All().size() >= 2; }))
          << ::testing::PrintToString(Errors()) << ::testing::PrintToString(Info());
      ASSERT_TRUE(AwaitCounts({{kOrdered[0], {0, 0}}}));
    }
    EXPECT_EQ(calls.All(), (std::vector<Call>{{1, "o0", 1}, {1, "o1", 1}}));
  }
}

// On a quorum queue a head whose Retry-After was cut to end within the hold makes its next
// attempt in its place, even when that attempt is deferred for a moment past the cut: it is
// not handed back at the lane hold of classic queues (which would put it behind b0 and c0).
TEST_F(OrderedHoldsTest, QuorumHeadWithACutWaitKeepsItsPlace) {
  Calls calls;
  std::atomic<int> second_asks{0};
  ScriptedJobs jobs(1, calls, {50ms}, [&](const std::string& body, int attempt, bool) {
    if (body != "a0") return JobOutcome::Delivered();
    if (attempt == 1) return JobOutcome::Failed(Error::New("503"), 30s);
    if (second_asks++ == 0) return JobOutcome::Deferred(300ms);
    return JobOutcome::Delivered();
  });
  RabbitMQSettings settings = Settings(*broker_);
  settings.QueueType = BrokerQueueType::kQuorum;
  RabbitMQTimings timings = FastTimings();
  timings.hold = HoldLimits{2s, 1s};
  DeliveryOptions delivery{RetryMode::kInline, 1};
  delivery.OrderedQueues = {kOrdered[0]};
  RabbitMQ rabbit(settings, RealEnv(), log_, timings, delivery);
  ASSERT_NO_FATAL_FAILURE(Publish(rabbit, kOrdered[0], {"a0", "b0", "c0"}));
  {
    std::jthread consumer([&](std::stop_token stop) { rabbit.ReceiveJobsUntil(jobs, stop); });
    ASSERT_TRUE(Eventually([&] { return calls.Has({1, "c0", 1}); }));
    ASSERT_TRUE(AwaitCounts({{kOrdered[0], {0, 0}}}));
  }
  std::cout << "[ calls    ] " << ::testing::PrintToString(calls.All()) << "\n";
  // b0 and c0 only after a0, whose second attempt was asked for twice (deferred once).
  EXPECT_EQ(
      calls.All(),
      (std::vector<Call>{{1, "a0", 1}, {1, "a0", 2}, {1, "a0", 2}, {1, "b0", 1}, {1, "c0", 1}}));
  EXPECT_EQ(Containing(Errors(), "handed back at the hold limit"), 0u);
}

// On a quorum queue near the end of the hold, the broker (a refused dead letter) and the
// target's protection (a deferral) are asked again no sooner than their waits allow: never in a
// tight loop. A refused dead letter is tried again within the hold (its first retry wait of 3 s
// cut, the shortest deferral of 300 ms at least), and the head handed back at the hold's end is
// named in the error log with what follows.
TEST_F(OrderedHoldsTest, QuorumHeadNearTheHoldsEndAsksAgainOnlyAfterAWait) {
  struct Case {
    const char* name;
    bool dead_letter;  // else deferred
  };
  for (const Case& c : {Case{"refused dead letter", true}, Case{"deferral", false}}) {
    SCOPED_TRACE(c.name);
    if (c.dead_letter) {
      // A dead queue that exists as a classic queue refuses every quorum declaration: each
      // dead letter is refused (a policy's length limit lets a quorum queue take one).
      auto connection = Dial(*broker_);
      ASSERT_NE(connection, nullptr);
      auto channel = OpenBrokerChannel(*connection);
      ASSERT_TRUE(channel.ok());
      ASSERT_TRUE(
          (*channel)->DeclareQueue(kDeadQueueName, false, /*durable=*/true, false, false).ok());
      CloseChannel(**channel).IgnoreError();
      CloseConnection(*connection).IgnoreError();
    }
    Calls calls;
    ScriptedJobs jobs(1, calls, {50ms}, [&](const std::string&, int, bool) {
      return c.dead_letter ? Fails() : JobOutcome::Deferred(400ms);
    });
    RabbitMQSettings settings = Settings(*broker_);
    settings.QueueType = BrokerQueueType::kQuorum;
    settings.DeadLetters = true;
    RabbitMQTimings timings = FastTimings();
    timings.hold = HoldLimits{2s, 1s};
    timings.retry_waits = {3s, 3s, 3s, 3s};  // the wait before a refused dead letter's next try
    timings.defer_waits = {300ms, 5s, 15s, 60s, 300s, 900s};
    DeliveryOptions delivery{RetryMode::kInline, 1};
    delivery.OrderedQueues = {kOrdered[0]};
    RabbitMQ rabbit(settings, RealEnv(), log_, timings, delivery);
    ASSERT_NO_FATAL_FAILURE(Publish(rabbit, kOrdered[0], {"p0"}));
    const std::string handed_back = "handed back at the hold limit";
    const std::string refused = "Failed to dead-letter event rabbitmq: ";
    const size_t handed_back_before = Containing(Errors(), handed_back);
    size_t asks = 0;
    {
      std::jthread consumer([&](std::stop_token stop) { rabbit.ReceiveJobsUntil(jobs, stop); });
      ASSERT_TRUE(Eventually([&] {
        return Containing(Errors(), handed_back) > handed_back_before;
      })) << ::testing::PrintToString(Errors())
          << ::testing::PrintToString(calls.All());
      asks = c.dead_letter ? Containing(Errors(), refused) : calls.All().size();
    }
    // Within one hold of 2 s a try at most every 300 ms (dead letters) or 400 ms (deferrals):
    // about 6, with room for the tries around the hand-back; a tight loop makes hundreds.
    std::cout << "[ asks     ] " << c.name << ": " << asks << " in the first hold\n";
    EXPECT_LE(asks, 12u);
    if (c.dead_letter) {
      // The two attempts, then the dead letter tried again within the hold.
      EXPECT_EQ(calls.All().size(), 2u);
      EXPECT_GE(asks, 2u);
      EXPECT_EQ(Containing(Errors(), "whose attempts start before its dead letter is stored"), 1u)
          << ::testing::PrintToString(Errors());
    }
    // The consumer stopped: the broker holds p0, ready.
    EXPECT_TRUE(AwaitCounts({{kOrdered[0], {1, 0}}}));
    DeleteQueue(*broker_, kOrdered[0]);
    DeleteQueue(*broker_, std::string(kDeadQueueName));
  }
}

// While another job's dead letter waits for its confirm (the broker blocks every publishing
// connection: a memory alarm), the ordered head o0 makes its second attempt without waiting for
// that copy: the reading of its queue's size for the metrics, over the same connection as the
// copies, is skipped. o0's attempt comes before the copy's end; once the alarm is lifted the
// dead letter is stored.
TEST_F(OrderedHoldsTest, HeadsAttemptNeverWaitsForAnotherJobsCopy) {
  ::whk::testing::PrivateBrokerNode node;
  ASSERT_TRUE(node.ok());
  Calls calls;
  ScriptedJobs jobs(1, calls, {2s}, [](const std::string& body, int attempt, bool) {
    if (body == "x0" || (body == "o0" && attempt == 1)) return Fails();
    return JobOutcome::Delivered();
  });
  jobs.WithWaits("x", {50ms});
  RabbitMQSettings settings = Settings(node.broker());
  settings.DeadLetters = true;
  RabbitMQTimings timings = FastTimings();
  timings.dial.call_timeout = 20s;
  DeliveryOptions delivery{RetryMode::kInline, 2};
  delivery.OrderedQueues = {kOrdered[0]};
  auto metrics = std::make_shared<Metrics>();
  metrics->Target("o", [] { return std::string("o"); });
  RabbitMQ rabbit(settings, RealEnv(), log_, timings, delivery, metrics);
  ASSERT_NO_FATAL_FAILURE(Publish(rabbit, std::string(kJobQueueName), {"x0"}));
  ASSERT_NO_FATAL_FAILURE(Publish(rabbit, kOrdered[0], {"o0", "o1"}));
  std::string output;
  ASSERT_EQ(::whk::testing::RabbitmqCtl(node.broker(), "set_vm_memory_high_watermark 0", &output),
            0)
      << output;
  const std::string refused = "Failed to dead-letter event rabbitmq: ";
  size_t refused_at_attempt = 0;
  {
    std::jthread consumer([&](std::stop_token stop) { rabbit.ReceiveJobsUntil(jobs, stop); });
    ASSERT_TRUE(Eventually([&] {
      return calls.Has({1, "o0", 2});
    })) << ::testing::PrintToString(calls.All());
    refused_at_attempt = Containing(Errors(), refused);
    ASSERT_EQ(
        ::whk::testing::RabbitmqCtl(node.broker(), "set_vm_memory_high_watermark 0.4", &output), 0)
        << output;
    ASSERT_TRUE(Eventually([&] { return calls.Has({1, "o1", 1}); }));
    ASSERT_TRUE(AwaitCounts({{kOrdered[0], {0, 0}},
                             {std::string(kJobQueueName), {0, 0}},
                             {std::string(kDeadQueueName), {1, 0}}},
                            &node.broker()));
  }
  const std::vector<Call> all = calls.All();
  std::cout << "[ calls    ] " << ::testing::PrintToString(all) << "\n";
  // x0's copy had begun: its last attempt came before o0's second.
  const auto at = [&](const Call& call) { return std::find(all.begin(), all.end(), call); };
  EXPECT_LT(at({1, "x0", 2}), at({1, "o0", 2}));
  // And had not ended (refused or timed out) when o0's second attempt was made.
  EXPECT_EQ(refused_at_attempt, 0u) << ::testing::PrintToString(Errors());
}

}  // namespace
}  // namespace whk
