#include "delivery/target_protection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace whk {
namespace {

using namespace std::chrono_literals;
using Clock = TargetProtection::Clock;

const Clock::time_point kStart = Clock::time_point() + 1h;

ProtectionSettings Breaker(int failures, std::chrono::milliseconds cool_off) {
  ProtectionSettings settings;
  settings.Breaker = CircuitBreakerSettings{failures, cool_off};
  return settings;
}

// A dead endpoint asked by many jobs over several cool-offs: N requests, then one probe per
// cool-off; each change is reported once, with its text.
TEST(TargetProtectionTest, BreakerLetsNRequestsAndOneProbePerCoolOffReachADeadEndpoint) {
  TargetProtection protection(Breaker(3, 10s), "http://dead.example/hook");
  std::vector<std::string> lines;
  int requests = 0;
  Clock::time_point now = kStart;
  // 100 jobs a second for 35 s, each failing at once.
  for (int tick = 0; tick < 3500; ++tick, now += 10ms) {
    TargetProtection::Admission admission = protection.Admit(now);
    if (admission.change) lines.push_back(admission.change->text);
    if (!admission.admitted) {
      EXPECT_GT(admission.defer_for, 0ms);
      continue;
    }
    ++requests;
    if (auto change = protection.Finish(admission, /*failed=*/true, now)) {
      lines.push_back(change->text);
    }
  }
  EXPECT_EQ(requests, 3 + 3);  // 3 failures, then probes at 10 s, 20 s and 30 s
  EXPECT_EQ(protection.state(), BreakerState::kOpen);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            "Circuit breaker open for http://dead.example/hook: 3 failed attempts in a row; no "
            "request for 10s");
  EXPECT_EQ(lines[1],
            "Circuit breaker half-open for http://dead.example/hook: one request goes through as "
            "a probe");
  EXPECT_EQ(lines[2],
            "Circuit breaker open for http://dead.example/hook: the probe failed; no request for "
            "10s");
}

TEST(TargetProtectionTest, BreakerDefersForTheRestOfTheCoolOffAndClosesOnAGoodProbe) {
  TargetProtection protection(Breaker(2, 10s), "t");
  for (int i = 0; i < 2; ++i) {
    const auto admission = protection.Admit(kStart);
    ASSERT_TRUE(admission.admitted);
    protection.Finish(admission, true, kStart);
  }
  EXPECT_EQ(protection.Admit(kStart + 4s).defer_for, 6s);
  // The probe goes; while it is out, the others wait a short while.
  const auto probe = protection.Admit(kStart + 10s);
  ASSERT_TRUE(probe.admitted);
  EXPECT_TRUE(probe.probe);
  EXPECT_EQ(protection.state(), BreakerState::kHalfOpen);
  const auto other = protection.Admit(kStart + 10s);
  EXPECT_FALSE(other.admitted);
  EXPECT_EQ(other.defer_for, kMinDeferral);
  const auto closed = protection.Finish(probe, false, kStart + 11s);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->error);
  EXPECT_EQ(closed->text, "Circuit breaker closed for t: requests flow again");
  // Closed and proven: requests in flight are not limited by the breaker.
  std::vector<TargetProtection::Admission> out;
  for (int i = 0; i < 10; ++i) {
    out.push_back(protection.Admit(kStart + 12s));
    EXPECT_TRUE(out.back().admitted);
  }
}

// Before an endpoint has answered well, requests in flight plus failures stay within the
// count: many workers at once cannot send more than N requests to a dead endpoint.
TEST(TargetProtectionTest, UnprovenEndpointGetsNoMoreRequestsInFlightThanTheFailureCount) {
  TargetProtection protection(Breaker(3, 10s), "t");
  std::vector<TargetProtection::Admission> in_flight;
  for (int i = 0; i < 8; ++i) {
    const auto admission = protection.Admit(kStart);
    if (admission.admitted) in_flight.push_back(admission);
  }
  EXPECT_EQ(in_flight.size(), 3u);
  for (const auto& admission : in_flight) protection.Finish(admission, true, kStart);
  EXPECT_EQ(protection.state(), BreakerState::kOpen);
}

// Requests sent while the breaker was closed and ending after it opened say nothing new about
// the endpoint: they neither open it again (no second line) nor push the cool-off out.
TEST(TargetProtectionTest, FailuresEndingAfterTheBreakerOpenedLeaveItsCoolOffAlone) {
  TargetProtection protection(Breaker(2, 10s), "t");
  const auto good = protection.Admit(kStart);
  ASSERT_TRUE(good.admitted);
  protection.Finish(good, false, kStart);  // proven: requests in flight are not limited
  std::vector<TargetProtection::Admission> in_flight;
  for (int i = 0; i < 4; ++i) {
    in_flight.push_back(protection.Admit(kStart));
    ASSERT_TRUE(in_flight.back().admitted);
  }
  std::vector<std::string> lines;
  // Two fail at once and open the breaker; the other two fail 5 s later.
  for (int i = 0; i < 4; ++i) {
    if (auto change = protection.Finish(in_flight[i], true, kStart + (i < 2 ? 0s : 5s))) {
      lines.push_back(change->text);
    }
  }
  EXPECT_EQ(lines,
            std::vector<std::string>{
                "Circuit breaker open for t: 2 failed attempts in a row; no request for 10s"});
  EXPECT_EQ(protection.Admit(kStart + 9s).defer_for, 1s);
  const auto probe = protection.Admit(kStart + 10s);
  EXPECT_TRUE(probe.admitted);
  EXPECT_TRUE(probe.probe);
}

// A permit gives back its request's place exactly once: when finished, or when destroyed
// unfinished; never twice, which would let more requests in flight than the limit.
// A half-open breaker's probe abandoned unfinished is given back too: the breaker stays
// half-open and its next request is the probe (kept, the target would never get another).
TEST(TargetProtectionTest, PermitGivesBackItsRequestExactlyOnce) {
  ProtectionSettings settings;
  settings.MaxInFlight = 1;
  TargetProtection protection(settings, "t");
  {
    TargetProtection::Permit finished(protection, protection.Admit(kStart));
    ASSERT_TRUE(finished.admission().admitted);
    EXPECT_EQ(finished.Finish(true, kStart), std::nullopt);
    EXPECT_EQ(finished.Finish(true, kStart), std::nullopt);  // a second time: nothing held
  }
  const auto held = protection.Admit(kStart);
  EXPECT_TRUE(held.admitted);
  EXPECT_EQ(protection.Admit(kStart).defer_for, kMinDeferral);
  protection.Finish(held, false, kStart);
  {
    TargetProtection::Permit unfinished(protection, protection.Admit(kStart));
    ASSERT_TRUE(unfinished.admission().admitted);
    TargetProtection::Permit deferred(protection, protection.Admit(kStart));
    EXPECT_FALSE(deferred.admission().admitted);  // holds nothing, gives nothing back
  }
  const auto again = protection.Admit(kStart);
  EXPECT_TRUE(again.admitted);
  EXPECT_EQ(protection.Admit(kStart).defer_for, kMinDeferral);

  TargetProtection breaker(Breaker(1, 10s), "t");
  const auto failed = breaker.Admit(kStart);
  ASSERT_TRUE(failed.admitted);
  breaker.Finish(failed, /*failed=*/true, kStart);
  ASSERT_EQ(breaker.state(), BreakerState::kOpen);
  {
    TargetProtection::Permit probe(breaker, breaker.Admit(kStart + 10s));
    ASSERT_TRUE(probe.admission().probe);
    EXPECT_EQ(breaker.Admit(kStart + 10s).defer_for, kMinDeferral);  // the probe is out
  }
  EXPECT_EQ(breaker.state(), BreakerState::kHalfOpen);
  TargetProtection::Permit next(breaker, breaker.Admit(kStart + 11s));
  ASSERT_TRUE(next.admission().admitted);
  EXPECT_TRUE(next.admission().probe);
  // The next probe's outcome counts as any probe's: a success closes the breaker.
  ASSERT_TRUE(next.Finish(/*failed=*/false, kStart + 11s));
  EXPECT_EQ(breaker.state(), BreakerState::kClosed);
}

TEST(TargetProtectionTest, RateAndInFlightLimitsDeferWithoutSpendingTokens) {
  ProtectionSettings settings;
  settings.Rate = RateLimitSettings{10, 2};  // 10 a second, bursts of 2
  settings.MaxInFlight = 3;
  TargetProtection protection(settings, "t");
  const auto first = protection.Admit(kStart);
  const auto second = protection.Admit(kStart);
  ASSERT_TRUE(first.admitted && second.admitted);
  const auto third = protection.Admit(kStart);
  EXPECT_FALSE(third.admitted);
  EXPECT_EQ(third.defer_for, 100ms);  // the next token
  EXPECT_EQ(protection.Admit(kStart + 50ms).defer_for, 50ms);
  const auto fourth = protection.Admit(kStart + 100ms);
  ASSERT_TRUE(fourth.admitted);
  // Three in flight: the fourth at once is held back by the limit, whatever the tokens.
  const auto fifth = protection.Admit(kStart + 1s);
  EXPECT_FALSE(fifth.admitted);
  EXPECT_EQ(fifth.defer_for, kMinDeferral);
  protection.Finish(first, false, kStart + 1s);
  const auto sixth = protection.Admit(kStart + 1s);
  EXPECT_TRUE(sixth.admitted);
  for (const auto* done : {&second, &fourth, &sixth}) protection.Finish(*done, false, kStart + 1s);
  // Over 10 s at most burst + 10 per second go.
  int admitted = 0;
  for (auto now = kStart + 2s; now < kStart + 12s; now += 1ms) {
    const auto admission = protection.Admit(now);
    if (!admission.admitted) continue;
    ++admitted;
    protection.Finish(admission, false, now);
  }
  EXPECT_LE(admitted, 2 + 100);
  EXPECT_GE(admitted, 100);
}

// Whatever the settings (the decoder's bounds aside), no deferral exceeds a day: a rate near
// zero or a cool-off of years gives a day, never an overflowed or endless wait.
TEST(TargetProtectionTest, EveryDeferralIsAtMostADay) {
  const struct {
    const char* name;
    ProtectionSettings settings;
    bool failed;
  } cases[] = {
      {"one token in 30000 years", {std::nullopt, RateLimitSettings{1e-12, 1}, 0}, false},
      {"no tokens at all", {std::nullopt, RateLimitSettings{0, 1}, 0}, false},
      {"a cool-off of 1000 days",
       {CircuitBreakerSettings{1, std::chrono::hours(24 * 1000)}, std::nullopt, 0},
       true},
  };
  for (const auto& c : cases) {
    TargetProtection protection(c.settings, "t");
    const auto first = protection.Admit(kStart);
    ASSERT_TRUE(first.admitted) << c.name;
    protection.Finish(first, c.failed, kStart);
    const auto next = protection.Admit(kStart);
    EXPECT_FALSE(next.admitted) << c.name;
    EXPECT_EQ(next.defer_for, kMaxDeferral) << c.name;
  }
}

TEST(TargetProtectionTest, RetryAfterTakesSecondsOrAnHttpDate) {
  const int64_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const struct {
    std::string value;
    std::optional<std::chrono::milliseconds> pause;
  } cases[] = {
      {"120", 120s},
      {" 0 ", 0s},
      {"Sun, 06 Nov 1994 08:51:37 GMT", 120s},
      {"Sunday, 06-Nov-94 08:50:37 GMT", 60s},
      {"Sun Nov  6 08:49:47 1994", 10s},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},  // in the past
      {"99999999999", std::chrono::hours(24 * 365)},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:51:37 GMT trailing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now), c.pause) << c.value;
}

}  // namespace
}  // namespace whk
