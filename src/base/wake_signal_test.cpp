#include "base/wake_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace whk {
namespace {

using namespace std::chrono_literals;

TEST(WakeSignal, SignalsMergeAndAreTakenOnce) {
  WakeSignal signal;
  EXPECT_FALSE(signal.TryTake());
  signal.Notify();
  signal.Notify();
  EXPECT_TRUE(signal.Wait());  // set before the wait: no sleep
  EXPECT_FALSE(signal.TryTake());
  // A deadline already past still takes a signal that is set, and reports none otherwise.
  EXPECT_FALSE(signal.Wait(WakeSignal::Clock::now() - 1s));
  signal.Notify();
  EXPECT_TRUE(signal.Wait(WakeSignal::Clock::now() - 1s));
}

TEST(WakeSignal, WaitEndsAtTheDeadlineWithoutASignal) {
  WakeSignal signal;
  const auto start = WakeSignal::Clock::now();
  EXPECT_FALSE(signal.Wait(start + 30ms));
  EXPECT_GE(WakeSignal::Clock::now() - start, 30ms);
}

// Ping-pong between two tasks, many rounds: a lost wake-up would hang the test (caught by the
// long deadline), a spurious one would let a side run ahead and break the count.
TEST(WakeSignal, NoWakeUpIsLostBetweenTasks) {
  constexpr int kRounds = 20000;
  WakeSignal to_b, to_a;
  int shared = 0;  // handed back and forth; the signals order the accesses
  std::atomic<bool> b_failed{false};
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (!to_b.Wait(WakeSignal::Clock::now() + 10s)) {
        b_failed = true;
        return;
      }
      if (shared != 2 * i + 1) b_failed = true;
      ++shared;
      to_a.Notify();
    }
  });
  bool a_failed = false;
  for (int i = 0; i < kRounds && !a_failed; ++i) {
    ++shared;
    to_b.Notify();
    if (!to_a.Wait(WakeSignal::Clock::now() + 10s) || shared != 2 * i + 2) a_failed = true;
  }
  b.join();
  EXPECT_FALSE(a_failed);
  EXPECT_FALSE(b_failed);
  EXPECT_EQ(shared, 2 * kRounds);
}

TEST(WakeSignal, NotifyWakesEveryWaiter) {
  WakeSignal signal;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      // Each waiter takes one signal; the others are woken, find none and wait again.
      if (signal.Wait(WakeSignal::Clock::now() + 10s)) ++woken;
    });
  }
  for (int i = 0; i < 3; ++i) {
    const int before = woken.load();
    signal.Notify();
    for (int spins = 0; woken.load() == before && spins < 10000; ++spins) {
      std::this_thread::sleep_for(1ms);
    }
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
}

}  // namespace
}  // namespace whk
