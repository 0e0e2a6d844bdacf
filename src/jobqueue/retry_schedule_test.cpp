#include "jobqueue/retry_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobqueue/job_moves.h"
#include "jobqueue/queue_names.h"

namespace whk {
namespace {

using namespace std::chrono_literals;

// The default schedule on a fake clock: attempts 1 to 4 keep their order (their waits of 60,
// 300 and 600 s stay in the consumer); only the 900 s wait before attempt 5 leaves it.
TEST(RetryScheduleTest, DefaultLimitKeepsEveryWaitButTheLastInline) {
  const HoldLimits limits;
  std::chrono::milliseconds held = 0ms;
  const std::chrono::milliseconds attempt_time = 15s;  // each attempt at its longest
  std::vector<bool> inline_waits;
  for (const auto wait : kRetryWaits) {
    held += attempt_time;
    const bool stays = HoldWaitInline(RetryMode::kInline, limits, held, wait);
    inline_waits.push_back(stays);
    if (stays) held += wait;
  }
  EXPECT_EQ(inline_waits, (std::vector<bool>{true, true, true, false}));
  // Whatever the schedule, a delivery is never held past the limit with its allowance.
  EXPECT_TRUE(
      HoldWaitInline(RetryMode::kInline, limits, 0s, kUnackedHoldLimit - kAttemptAllowance));
  EXPECT_FALSE(
      HoldWaitInline(RetryMode::kInline, limits, 1ms, kUnackedHoldLimit - kAttemptAllowance));
  // A lower limit (rabbitmq.holdLimit: 5m) moves the 300 s wait too.
  const HoldLimits five{5min, kAttemptAllowance};
  EXPECT_TRUE(HoldWaitInline(RetryMode::kInline, five, 15s, 60s));
  EXPECT_FALSE(HoldWaitInline(RetryMode::kInline, five, 90s, 300s));
  // Queue mode moves every wait.
  EXPECT_FALSE(HoldWaitInline(RetryMode::kQueue, limits, 0s, 1ms));
}

TEST(RetryScheduleTest, OnlyAJobBackFromOurDelayQueueContinuesItsSchedule) {
  const std::string delay = DelayQueueName(60s);
  const FieldTable::value_type spent_error{std::string(kDeadLastErrorHeader),
                                           std::string("Unexpected code: 500")};
  const struct {
    FieldTable headers;
    std::vector<std::string> deaths;
    JobStart start;
  } cases[] = {
      {{}, {}, {1, false}},
      {{{"x-webhooks-attempt", int64_t{3}}}, {delay}, {3, false}},
      {{{"x-webhooks-attempt", int64_t{5}}}, {delay}, {5, false}},
      // A target's own schedule continues past the default's five attempts.
      {{{"x-webhooks-attempt", int64_t{6}}}, {delay}, {6, false}},
      {{{"x-webhooks-attempt", int64_t{11}}}, {delay}, {11, false}},
      {{{"x-webhooks-attempt", int64_t{12}}}, {delay}, {1, false}},
      // A spent job carries its dead letter's last error (stored with attempt 6 so far).
      {{{"x-webhooks-attempt", int64_t{6}}, spent_error}, {delay}, {kDeliveryAttempts, true}},
      {{{"x-webhooks-attempt", int64_t{1}}}, {delay}, {1, false}},
      {{{"x-webhooks-attempt", int64_t{-2}}}, {delay}, {1, false}},
      {{{"x-webhooks-attempt", std::string("3")}}, {delay}, {1, false}},
      // Published by anyone else with the headers: no attempt is skipped, nothing is spent.
      {{{"x-webhooks-attempt", int64_t{4}}}, {}, {1, false}},
      {{{"x-webhooks-attempt", int64_t{6}}, spent_error}, {}, {1, false}},
      {{{"x-webhooks-attempt", int64_t{4}}}, {"other.queue"}, {1, false}},
      {{{"x-webhooks-attempt", int64_t{4}}}, {"eventos_webhooks.delay."}, {1, false}},
      {{{"x-webhooks-attempt", int64_t{4}}}, {"eventos_webhooks.delay.6x"}, {1, false}},
      // The newest death decides.
      {{{"x-webhooks-attempt", int64_t{4}}}, {"other.queue", delay}, {1, false}},
      {{{"x-webhooks-attempt", int64_t{2}}}, {delay, "other.queue"}, {2, false}},
  };
  for (const auto& c : cases) {
    Delivery delivery;
    delivery.headers = c.headers;
    delivery.death_queues = c.deaths;
    const JobStart start = StartOf(delivery);
    EXPECT_EQ(start.attempt, c.start.attempt) << (c.deaths.empty() ? "no death" : c.deaths.front());
    EXPECT_EQ(start.spent, c.start.spent) << (c.deaths.empty() ? "no death" : c.deaths.front());
  }
}

TEST(RetryScheduleTest, DeferredWaitsRoundUpToAFewQueues) {
  const struct {
    std::chrono::milliseconds wait, queued;
  } cases[] = {{0ms, 1s}, {1ms, 1s}, {1s, 1s}, {1001ms, 5s}, {59s, 60s}, {901s, 900s}, {48h, 900s}};
  for (const auto& c : cases) EXPECT_EQ(RoundUpWait(kDeferWaits, c.wait), c.queued) << c.wait;
}

TEST(QueueNamesTest, QuorumDelayQueuesDeadLetterAtLeastOnce) {
  const FieldTable classic = DelayQueueArguments(60s, BrokerQueueType::kClassic);
  EXPECT_EQ(classic.size(), 3u);  // what classic delay queues were always declared with
  EXPECT_EQ(FieldInt(classic, "x-message-ttl"), 60000);
  const FieldTable quorum = DelayQueueArguments(60s, BrokerQueueType::kQuorum);
  EXPECT_EQ(FieldText(quorum, "x-queue-type"), "quorum");
  EXPECT_EQ(FieldText(quorum, "x-dead-letter-strategy"), "at-least-once");
  EXPECT_EQ(FieldText(quorum, "x-overflow"), "reject-publish");
  EXPECT_EQ(FieldText(quorum, "x-dead-letter-routing-key"), "eventos_webhooks");
}

}  // namespace
}  // namespace whk
