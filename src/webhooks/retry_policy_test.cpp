#include "webhooks/retry_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace whk {
namespace {

using namespace std::chrono_literals;

TEST(RetryPolicyTest, ProductionLimitsHoldOnlyTheFirstWaitInline) {
  const HoldLimits limits;
  // Attempt 1 took 10 s: the 60 s wait before attempt 2 stays in the consumer.
  EXPECT_TRUE(HoldWaitInline(RetryMode::kInline, limits, 10s, 60s));
  // After attempt 2 (held about 80 s), the 300 s wait would pass the limit.
  EXPECT_FALSE(HoldWaitInline(RetryMode::kInline, limits, 80s, 300s));
  EXPECT_FALSE(HoldWaitInline(RetryMode::kInline, limits, 0s, 600s));
  // Whatever the schedule, a delivery is never held past the limit with its allowance.
  EXPECT_TRUE(
      HoldWaitInline(RetryMode::kInline, limits, 0s, kUnackedHoldLimit - kAttemptAllowance));
  EXPECT_FALSE(
      HoldWaitInline(RetryMode::kInline, limits, 1ms, kUnackedHoldLimit - kAttemptAllowance));
  // Queue mode moves every wait.
  EXPECT_FALSE(HoldWaitInline(RetryMode::kQueue, limits, 0s, 1ms));
}

TEST(RetryPolicyTest, FirstAttemptComesFromAValidHeaderOnly) {
  const struct {
    FieldTable headers;
    int first;
  } cases[] = {
      {{}, 1},
      {{{"x-webhooks-attempt", int64_t{3}}}, 3},
      {{{"x-webhooks-attempt", int64_t{5}}}, 5},
      {{{"x-webhooks-attempt", int64_t{6}}}, 1},
      {{{"x-webhooks-attempt", int64_t{1}}}, 1},
      {{{"x-webhooks-attempt", int64_t{-2}}}, 1},
      {{{"x-webhooks-attempt", std::string("3")}}, 1},
      {{{"x-death", std::string("ignored")}, {"x-webhooks-attempt", int64_t{2}}}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstAttemptOf(c.headers, 5), c.first);
}

TEST(RetryPolicyTest, DeadLetterErrorHidesPasswordsAndIsCut) {
  EXPECT_EQ(DeadLetterErrorText("Failed to do request: Post \"https://u:pw@h/x\": refused"),
            "Failed to do request: Post \"https://u:***@h/x\": refused");
  EXPECT_EQ(DeadLetterErrorText("a http://u:p@h b ftp://v:q@i/ c"),
            "a http://u:***@h b ftp://v:***@i/ c");
  EXPECT_EQ(DeadLetterErrorText("no url: here"), "no url: here");
  EXPECT_EQ(DeadLetterErrorText("http://user@h/ ://"), "http://user@h/ ://");
  const std::string long_text = std::string(kDeadLastErrorLimit - 1, 'a') + "\xC3\xA9tail";
  const std::string cut = DeadLetterErrorText(long_text);
  EXPECT_EQ(cut, std::string(kDeadLastErrorLimit - 1, 'a'));  // "é" is not split
}

}  // namespace
}  // namespace whk
