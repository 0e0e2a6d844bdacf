/*
 * Runs the real Env against the actual clocks: a wait lasts its full time, a stop request ends it
 * early, and Now() falls between two direct readings of the system clock.
 */
#include "base/env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace whk {
namespace {

using namespace std::chrono_literals;

TEST(RealEnv, WaitForRunsItsTimeUnlessStopped) {
  Env& env = RealEnv();
  EXPECT_EQ(&env, &RealEnv());

  const auto before = env.SteadyNow();
  EXPECT_TRUE(env.WaitFor(20ms, std::stop_token()));
  EXPECT_GE(env.SteadyNow() - before, 20ms);
  EXPECT_TRUE(env.WaitFor(0ms, std::stop_token()));

  std::stop_source stopped;
  stopped.request_stop();
  // A stop requested beforehand wins even over a zero-length wait, which otherwise returns true as
  // above; the ten-minute wait shows that no time is spent first.
  EXPECT_FALSE(env.WaitFor(0ms, stopped.get_token()));
  EXPECT_FALSE(env.WaitFor(10min, stopped.get_token()));
}

// A stop requested from another task ends a long wait; the test would hang otherwise.
TEST(RealEnv, StopFromAnotherTaskEndsTheWait) {
  std::stop_source source;
  std::jthread stopper([&] { source.request_stop(); });
  EXPECT_FALSE(RealEnv().WaitFor(10min, source.get_token()));
}

TEST(RealEnv, NowIsTheSystemClock) {
  const SystemTime before = std::chrono::system_clock::now();
  const SystemTime now = RealEnv().Now();
  const SystemTime after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace whk
