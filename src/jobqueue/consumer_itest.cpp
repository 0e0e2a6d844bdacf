// JobConsumer against a real broker with handlers that answer each outcome: a deferred job is
// tried again at the same attempt, in the consumer or through a delay queue; a dropped job is
// acknowledged. The broker's own counts show nothing is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "jobqueue/consumer.h"
#include "jobqueue/job_moves.h"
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
  // `first_takes`: how long the first attempt takes before it answers.
  // `limits`: as a plugin whose targets have limits (the consumer keeps lanes).
  explicit ScriptedHandler(std::vector<JobOutcome> script,
                           std::chrono::milliseconds first_takes = {}, bool limits = false)
      : script_(std::move(script)), first_takes_(first_takes), limits_(limits) {}

  // Each job's lane is its body.
  std::unique_ptr<TakenJob> Take(const Delivery& delivery) override {
    std::chrono::milliseconds takes{};
    {
      MutexLock lock(mu_);
      if (const auto it = take_takes_.find(delivery.body); it != take_takes_.end()) {
        takes = it->second;
      }
    }
    std::this_thread::sleep_for(takes);
    return std::make_unique<Job>(
        *this, delivery.death_queues.empty() ? "" : delivery.death_queues.front(), delivery.body);
  }
  bool HasLimits() const override { return limits_; }

  // Taking a job with `body` takes `takes` (the time a job is held before it joins its lane).
  void TakeTakes(const std::string& body, std::chrono::milliseconds takes) {
    MutexLock lock(mu_);
    take_takes_[body] = takes;
  }

  // Every attempt at a job of `lane` answers `outcome`, outside the script.
  void AnswerLane(const std::string& lane, JobOutcome outcome) {
    MutexLock lock(mu_);
    by_lane_.emplace(lane, std::move(outcome));
  }

  JobOutcome Attempt(const std::string& came_from, const std::string& lane, int attempt) {
    if (first_takes_ > 0ms && attempts().empty()) std::this_thread::sleep_for(first_takes_);
    MutexLock lock(mu_);
    if (const auto it = by_lane_.find(lane); it != by_lane_.end()) {
      lanes_.push_back(lane);
      return it->second;
    }
    lanes_.push_back(lane);
    attempts_.push_back(attempt);
    times_.push_back(Clock::now());
    came_from_.push_back(came_from);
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
  // For each attempt, its job's lane.
  std::vector<std::string> lanes() {
    MutexLock lock(mu_);
    return lanes_;
  }
  // For each attempt, the queue its delivery was dead-lettered from last ("" for none).
  std::vector<std::string> came_from() {
    MutexLock lock(mu_);
    return came_from_;
  }

 private:
  // On the consumer's schedule.
  class Job final : public TakenJob {
   public:
    Job(ScriptedHandler& handler, std::string came_from, std::string lane)
        : handler_(handler), came_from_(std::move(came_from)), lane_(std::move(lane)) {}
    const std::string& Lane() const override { return lane_; }
    const std::vector<std::chrono::milliseconds>* RetryWaits() const override { return nullptr; }
    JobOutcome Attempt(int attempt, bool) override {
      return handler_.Attempt(came_from_, lane_, attempt);
    }

   private:
    ScriptedHandler& handler_;
    const std::string came_from_;
    const std::string lane_;
  };

  const std::vector<JobOutcome> script_;
  const std::chrono::milliseconds first_takes_;
  const bool limits_;
  Mutex mu_;
  std::vector<std::string> lanes_ GUARDED_BY(mu_);
  std::map<std::string, JobOutcome> by_lane_ GUARDED_BY(mu_);
  std::map<std::string, std::chrono::milliseconds> take_takes_ GUARDED_BY(mu_);
  CondVar cv_;
  std::vector<int> attempts_ GUARDED_BY(mu_);
  std::vector<Clock::time_point> times_ GUARDED_BY(mu_);
  std::vector<std::string> came_from_ GUARDED_BY(mu_);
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
    for (const auto wait : timings_.defer_waits) queues.push_back(DelayQueueName(wait));
    for (const auto wait : kDeferWaits) queues.push_back(DelayQueueName(wait));
    return queues;
  }
  void PublishJob(std::string_view body = "{}") {
    const std::unique_ptr<Publisher> publisher =
        MakePublisher(settings_, NodesDialer(settings_, timings_.dial));
    ASSERT_FALSE(publisher->Publish(body, Clock::now() + 30s));
  }
  ::whk::testing::QueueCounts JobQueueCounts() const {
    return ::whk::testing::ReadQueueCounts(*broker_, std::string(kJobQueueName));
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

// A deferred job is tried again at the same attempt. It waits in the delay queue its deferral
// rounds up to; when the broker refuses that copy, it waits in the consumer instead, never
// longer than that queue would have held it nor past the hold limit (a deferral may ask for a
// day, and a delivery held past the broker's acknowledgement timeout is handed out again).
TEST_F(JobConsumerTest, DeferredJobIsTriedAgainAtTheSameAttempt) {
  timings_.defer_waits = {150ms, 300ms, 400ms, 500ms, 600ms, 700ms};
  const struct {
    const char* name;
    std::chrono::milliseconds deferral;
    bool refuse_copy;
    std::chrono::milliseconds hold;  // the hold limit (no allowance for the attempt)
    const char* came_from;           // the queue the second attempt's delivery came from
    std::chrono::milliseconds least_gap, most_gap;
  } cases[] = {
      {"delay queue, rounded up", 120ms, false, 25min, "eventos_webhooks.delay.150", 150ms, 30s},
      {"held, copy refused", 120ms, true, 25min, "", 120ms, 30s},
      {"held, at most the longest delay queue", 10min, true, 25min, "", 700ms, 30s},
      {"held, within the hold limit", 10min, true, 200ms, "", 150ms, 650ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timings_.hold = HoldLimits{c.hold, 0ms};
    const std::string delay_queue = DelayQueueName(RoundUpWait(timings_.defer_waits, c.deferral));
    std::optional<::whk::testing::RefusingPolicy> refuse;
    if (c.refuse_copy) {
      refuse.emplace(*broker_, delay_queue);
      ASSERT_TRUE(refuse->ok());
    }
    PublishJob();
    ScriptedHandler handler({JobOutcome::Deferred(c.deferral), JobOutcome::Delivered()});
    Run({}, handler, 2);
    EXPECT_EQ(handler.attempts(), (std::vector<int>{1, 1}));
    EXPECT_EQ(handler.came_from(), (std::vector<std::string>{"", c.came_from}));
    const std::vector<Clock::time_point> times = handler.times();
    EXPECT_GE(times[1] - times[0], c.least_gap);
    EXPECT_LE(times[1] - times[0], c.most_gap);
    EXPECT_EQ(::whk::testing::ReadQueueCounts(*broker_, delay_queue),
              (::whk::testing::QueueCounts{0, 0}));
  }
}

// A wait the endpoint asked for (Retry-After) that goes to a delay queue is rounded up on the
// deferral queues, so that such waits share a few queues.
TEST_F(JobConsumerTest, RetryAfterWaitGoesToItsRoundedDelayQueue) {
  PublishJob();
  ScriptedHandler handler({JobOutcome::Failed(Error::New("busy"), 120ms), JobOutcome::Delivered()});
  Run({.Retries = RetryMode::kQueue}, handler, 2);
  EXPECT_EQ(handler.attempts(), (std::vector<int>{1, 2}));
  EXPECT_EQ(handler.came_from(),
            (std::vector<std::string>{"", DelayQueueName(timings_.defer_waits.front())}));
}

// The configured hold limit (rabbitmq.holdLimit) is the consumer's: a wait that would pass it
// goes to a delay queue, although the built-in limit would have held it.
TEST_F(JobConsumerTest, ConfiguredHoldLimitMovesWaitsThatPassIt) {
  settings_.HoldLimit = 1s;  // below the minute reserved for the attempt
  PublishJob();
  ScriptedHandler handler({JobOutcome::Failed(Error::New("down")), JobOutcome::Delivered()});
  Run({}, handler, 2);
  EXPECT_EQ(handler.attempts(), (std::vector<int>{1, 2}));
  EXPECT_EQ(handler.came_from(),
            (std::vector<std::string>{"", DelayQueueName(timings_.retry_waits.front())}));
}

// A job back from a delay queue marked as spent, with dead letters off, is acknowledged without
// another attempt.
TEST_F(JobConsumerTest, SpentJobWithoutDeadLettersIsAcknowledged) {
  {
    // The job queue exists before the copy's wait ends: the broker dead-letters it there.
    Result<std::unique_ptr<BrokerConnection>> connection = NodesDialer(settings_, timings_.dial)();
    ASSERT_TRUE(connection.ok()) << connection.error().text();
    Result<std::unique_ptr<BrokerChannel>> channel = OpenBrokerChannel(**connection);
    ASSERT_TRUE(channel.ok()) << channel.error().text();
    ASSERT_TRUE(DeclareJobQueue(**channel).ok());
    CloseChannel(**channel).IgnoreError();
    CloseConnection(**connection).IgnoreError();
    JobMoves moves(NodesDialer(settings_, timings_.dial), settings_.QueueType, RealEnv());
    Delivery job;
    job.body = "{}";
    ASSERT_FALSE(moves.ToDelayQueue(job, kSpentAttempt, timings_.retry_waits.front(), "gone"));
  }
  // Back on the job queue before the consumer starts.
  const auto until = Clock::now() + 60s;
  while (::whk::testing::ReadQueueCounts(*broker_, std::string(kJobQueueName)).ready != 1) {
    ASSERT_LT(Clock::now(), until);
    std::this_thread::sleep_for(20ms);
  }
  ScriptedHandler handler(std::vector<JobOutcome>{});
  Run({}, handler, 0);
  EXPECT_TRUE(handler.attempts().empty());
}

// A spent job that arrives at a full lane leaves without an attempt as every spent job does
// (here: acknowledged, dead letters being off), never as a fresh copy that would make its
// attempts again; the job waiting in its lane goes back to the queue when the consumer stops.
TEST_F(JobConsumerTest, SpentJobAtAFullLaneIsNotAttemptedAgain) {
  PublishJob("x");
  {
    JobMoves moves(NodesDialer(settings_, timings_.dial), settings_.QueueType, RealEnv());
    Delivery job;
    job.body = "x";
    ASSERT_FALSE(moves.ToDelayQueue(job, kSpentAttempt, timings_.retry_waits.front(), "gone"));
  }
  const auto back = Clock::now() + 60s;
  while (JobQueueCounts().ready != 2) {
    ASSERT_LT(Clock::now(), back);
    std::this_thread::sleep_for(20ms);
  }
  ScriptedHandler handler({}, {}, /*limits=*/true);
  handler.AnswerLane("x", JobOutcome::Deferred(3s, true));
  const NoLog log;
  // Two held, a share of one per lane: the spent job finds its lane full.
  JobConsumer consumer(settings_, {.Workers = 1, .HeldDeliveries = 2}, RealEnv(), log, timings_);
  {
    std::jthread thread([&](std::stop_token stop) { consumer.RunUntil(handler, stop); });
    const auto until = Clock::now() + 30s;
    while (JobQueueCounts() != ::whk::testing::QueueCounts{0, 1} && Clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    // A copy would be back from its 1 s delay queue by now.
    std::this_thread::sleep_for(2s);
  }
  const auto until = Clock::now() + 30s;
  while (JobQueueCounts().unacked > 0 && Clock::now() < until) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(JobQueueCounts(), (::whk::testing::QueueCounts{1, 0}));
}

TEST_F(JobConsumerTest, DroppedJobIsAcknowledgedOnce) {
  PublishJob();
  ScriptedHandler handler({JobOutcome::Dropped()});
  Run({}, handler, 1);
  std::this_thread::sleep_for(300ms);  // it would have come back by now
  EXPECT_EQ(handler.attempts(), (std::vector<int>{1}));
}

// The broker took the job back (its acknowledgement timeout closed the channel) while the first
// attempt ran; that attempt is then deferred. No copy is made, since the broker hands the job
// out again: a copy would deliver it twice. A node of its own, with a 3 s timeout.
// With lanes, a job deferred for a moment waits in its lane without holding the worker: the
// one worker serves the other lane meanwhile, and no copy goes to a delay queue (the broker
// refuses every copy to the shortest one, so a copy would show as a failed move). A deferral
// that is no moment (an open breaker's cool-off) still goes to a delay queue.
TEST_F(JobConsumerTest, MomentWaitsInItsLaneWhileTheWorkerServesAnother) {
  const struct {
    const char* name;
    JobOutcome deferral;
    std::vector<std::string> lanes;      // of the attempts, in order
    std::vector<std::string> came_from;  // of the attempts, in order
  } cases[] = {
      {"a moment", JobOutcome::Deferred(300ms, true), {"a", "b", "a"}, {"", "", ""}},
      {"a cool-off",
       JobOutcome::Deferred(100ms, false),
       {"a", "b", "a"},
       {"", "", DelayQueueName(timings_.defer_waits.front())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublishJob("a");
    PublishJob("b");
    // The first attempt takes long enough for both deliveries to be in hand.
    ScriptedHandler handler({c.deferral, JobOutcome::Delivered(), JobOutcome::Delivered()}, 300ms,
                            /*limits=*/true);
    Run({}, handler, 3);
    EXPECT_EQ(handler.lanes(), c.lanes);
    EXPECT_EQ(handler.came_from(), c.came_from);
    EXPECT_EQ(handler.attempts(), (std::vector<int>{1, 1, 1}));
  }
}

// Workers take ready lanes in turn: one worker alternates between two targets' jobs instead of
// serving them in their order on the queue.
TEST_F(JobConsumerTest, WorkersTakeReadyLanesInTurn) {
  for (const char* body : {"a", "a", "a", "b", "b", "b"}) PublishJob(body);
  ScriptedHandler handler({}, 300ms, /*limits=*/true);
  Run({}, handler, 6);
  EXPECT_EQ(handler.lanes(), (std::vector<std::string>{"a", "b", "a", "b", "a", "b"}));
}

// The held deliveries are bounded (the broker's own unacknowledged count shows it), and a
// consumer that stops returns every held job to the queue, none lost.
TEST_F(JobConsumerTest, HeldDeliveriesAreBoundedAndReturnWhenTheConsumerStops) {
  const struct {
    DeliveryOptions delivery;
    int held;
  } cases[] = {
      {{}, kLeastLimitedHeld},                        // the default with limits and one worker
      {{.Workers = 20}, 20 * kLimitedHeldPerWorker},  // four per worker
      {{.Workers = 2, .HeldDeliveries = 5}, 5},       // as configured
  };
  // Twenty lanes of five jobs, each lane well within its share.
  constexpr int kJobs = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    for (int i = 0; i < kJobs; ++i) PublishJob("x" + std::to_string(i % 20));
    // Every attempt asks its lane to wait a moment.
    ScriptedHandler handler(std::vector<JobOutcome>(10000, JobOutcome::Deferred(2s, true)), {},
                            /*limits=*/true);
    const NoLog log;
    JobConsumer consumer(settings_, c.delivery, RealEnv(), log, timings_);
    {
      std::jthread thread([&](std::stop_token stop) { consumer.RunUntil(handler, stop); });
      ASSERT_TRUE(handler.WaitForAttempts(1));
      const auto until = Clock::now() + 30s;
      while (JobQueueCounts().unacked < c.held && Clock::now() < until) {
        std::this_thread::sleep_for(50ms);
      }
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(JobQueueCounts(), (::whk::testing::QueueCounts{kJobs - c.held, c.held}));
    }
    const auto until = Clock::now() + 30s;
    while (JobQueueCounts().unacked > 0 && Clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(JobQueueCounts(), (::whk::testing::QueueCounts{kJobs, 0}));
    ASSERT_FALSE(::whk::testing::DeleteTestQueues(*broker_, Queues()));
  }
}

// A target with a backlog cannot fill the consumer and hide the jobs queued behind its own: its
// lane keeps at most its share waiting, the jobs beyond it go to a delay queue at once (no
// attempt spent), and the other target's job is reached. None is lost.
TEST_F(JobConsumerTest, FullLaneLetsTheJobsBehindItThrough) {
  for (int i = 0; i < 6; ++i) PublishJob("x");
  PublishJob("y");
  ScriptedHandler handler({}, {}, /*limits=*/true);
  handler.AnswerLane("x", JobOutcome::Deferred(3s, true));
  const NoLog log;
  // Four held, a share of two per lane.
  JobConsumer consumer(settings_, {.Workers = 1, .HeldDeliveries = 4}, RealEnv(), log, timings_);
  {
    std::jthread thread([&](std::stop_token stop) { consumer.RunUntil(handler, stop); });
    ASSERT_TRUE(handler.WaitForAttempts(1));
    const std::vector<std::string> lanes = handler.lanes();
    EXPECT_EQ(std::count(lanes.begin(), lanes.end(), "y"), 1);
  }
  // The jobs copied out come back from their delay queue; every x job is on the queue again.
  const auto until = Clock::now() + 30s;
  while (JobQueueCounts() != ::whk::testing::QueueCounts{6, 0} && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(JobQueueCounts(), (::whk::testing::QueueCounts{6, 0}));
}

// No held delivery passes the hold limit in its lane: a moment that would end past it goes to
// the delay queue of the moment instead, and a job still waiting behind another when its hold
// ends leaves for the shortest one without an attempt here; both come back at the same attempt.
// The time a job was held before it joined its lane counts. With the real allowance for an
// attempt, a hold of a minute or less still leaves every job half of it in its lane: it is
// attempted from the job queue, never sent round the shortest delay queue for ever, and a job
// waiting for the worker does not bounce.
TEST_F(JobConsumerTest, LaneWaitNeverPassesTheHoldLimit) {
  const std::string back = DelayQueueName(timings_.defer_waits.front());
  const struct {
    const char* name;
    HoldLimits hold;
    std::vector<const char*> jobs;
    std::vector<JobOutcome> script;
    std::chrono::milliseconds first_takes;
    std::chrono::milliseconds b_taken_in;  // how long taking job "b" takes
    std::vector<std::string> came_from;
  } cases[] = {
      // In the lane once (0 + 1 s within 1.5 s), then to the delay queue (1 s + 1 s past it).
      {"moment past the hold",
       {1500ms, 0ms},
       {"a"},
       {JobOutcome::Deferred(1s, true), JobOutcome::Deferred(1s, true), JobOutcome::Delivered()},
       0ms,
       0ms,
       {"", "", back}},
      // The one worker is busy past the second job's hold.
      {"waiting behind", {1500ms, 0ms}, {"a", "a"}, {}, 1800ms, 0ms, {"", back}},
      // b joins its lane 2 s into its 3 s hold and leaves at its end, while a's attempt runs
      // (3.5 s); counted from the lane, its hold would end after that attempt.
      {"waiting behind, held before its lane", {3s, 0ms}, {"a", "b"}, {}, 3500ms, 2s, {"", back}},
      // 2 s held before its lane, a moment of 1.5 s ends past the 3 s hold: the job goes to the
      // moment's delay queue at once (not at its hold, overdue, to the shortest one).
      {"moment after being held",
       {3s, 0ms},
       {"b"},
       {JobOutcome::Deferred(1500ms, true), JobOutcome::Delivered()},
       0ms,
       2s,
       {"", DelayQueueName(RoundUpWait(timings_.defer_waits, 1500ms))}},
      {"a hold shorter than the attempt's allowance",
       {2s, kAttemptAllowance},
       {"a"},
       {},
       0ms,
       0ms,
       {""}},
      // The hold leaves 1 s past the allowance; the second job waits 1.5 s for the worker.
      {"a hold just over the attempt's allowance, waiting behind",
       {61s, kAttemptAllowance},
       {"a", "a"},
       {},
       1500ms,
       0ms,
       {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timings_.hold = c.hold;
    for (const char* body : c.jobs) PublishJob(body);
    ScriptedHandler handler(c.script, c.first_takes, /*limits=*/true);
    handler.TakeTakes("b", c.b_taken_in);
    Run({}, handler, c.came_from.size());
    EXPECT_EQ(handler.came_from(), c.came_from);
    EXPECT_EQ(handler.attempts(), std::vector<int>(c.came_from.size(), 1));
  }
}

// The deliveries of the ordered queues are held beyond the job queue's: with the job queue's
// deliveries all in hand (each resting in its lane for a rate's next token, again and again), a
// job of an ordered queue is still taken and attempted.
TEST_F(JobConsumerTest, OrderedJobIsTakenWhileTheJobQueuesDeliveriesFillTheLanes) {
  const std::string ordered = OrderedQueueName("http://ordered.example/hook");
  ASSERT_FALSE(::whk::testing::DeleteTestQueues(*broker_, {ordered}));
  PublishJob("x1");
  PublishJob("x2");
  ScriptedHandler handler({}, {}, /*limits=*/true);
  handler.AnswerLane("x1", JobOutcome::Deferred(3s, true));
  handler.AnswerLane("x2", JobOutcome::Deferred(3s, true));
  const NoLog log;
  JobConsumer consumer(settings_, {.Workers = 1, .HeldDeliveries = 2, .OrderedQueues = {ordered}},
                       RealEnv(), log, timings_);
  {
    std::jthread thread([&](std::stop_token stop) { consumer.RunUntil(handler, stop); });
    const auto until = Clock::now() + 60s;
    while (JobQueueCounts() != ::whk::testing::QueueCounts{0, 2}) {
      ASSERT_LT(Clock::now(), until);
      std::this_thread::sleep_for(50ms);
    }
    const std::unique_ptr<Publisher> publisher =
        MakePublisher(settings_, NodesDialer(settings_, timings_.dial), {ordered});
    ASSERT_FALSE(publisher->PublishTo(ordered, "o", Clock::now() + 30s));
    ASSERT_TRUE(handler.WaitForAttempts(1));
    const std::vector<std::string> lanes = handler.lanes();
    EXPECT_EQ(std::count(lanes.begin(), lanes.end(), "o"), 1);
  }
  EXPECT_EQ(::whk::testing::ReadQueueCounts(*broker_, ordered),
            (::whk::testing::QueueCounts{0, 0}));
  ASSERT_FALSE(::whk::testing::DeleteTestQueues(*broker_, {ordered}));
}

TEST(JobConsumerShortTimeoutTest, DeferralAfterTheBrokerTookTheJobBackMakesNoCopy) {
  ::whk::testing::PrivateBrokerNode node("consumer_timeout = 3000", "{channel_tick_interval, 500}");
  ASSERT_TRUE(node.ok());
  const ::whk::testing::TestBroker& broker = node.broker();
  const RabbitMQSettings settings{broker.user, broker.pass, broker.test_vhost_url()};
  JobQueueTimings timings;
  timings.cycle_wait = 50ms;
  {
    const std::unique_ptr<Publisher> publisher =
        MakePublisher(settings, NodesDialer(settings, timings.dial));
    ASSERT_FALSE(publisher->Publish("{}", Clock::now() + 30s));
  }
  ScriptedHandler handler({JobOutcome::Deferred(100ms), JobOutcome::Delivered()}, 4500ms);
  const NoLog log;
  JobConsumer consumer(settings, {}, RealEnv(), log, timings);
  {
    std::jthread thread([&](std::stop_token stop) { consumer.RunUntil(handler, stop); });
    ASSERT_TRUE(handler.WaitForAttempts(2));
    // A copy would have come back from its 1 s queue by now.
    std::this_thread::sleep_for(2500ms);
  }
  EXPECT_EQ(handler.attempts(), (std::vector<int>{1, 1}));
  EXPECT_EQ(handler.came_from(), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(::whk::testing::ReadQueueCounts(broker, std::string(kJobQueueName)),
            (::whk::testing::QueueCounts{0, 0}));
  EXPECT_EQ(::whk::testing::ReadQueueCounts(broker, DelayQueueName(kDeferWaits.front())),
            (::whk::testing::QueueCounts{0, 0}));
}

}  // namespace
}  // namespace whk
