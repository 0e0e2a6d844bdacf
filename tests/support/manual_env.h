// Test helper: an Env whose clock moves only when the test or a wait moves it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/env.h"
#include "base/mutex.h"

namespace whk::testing {

// Every wait is recorded when it starts. By default a wait returns at once as if the full
// time had passed: both clocks move forward by the waited amount. After HoldWaitsAfter(n),
// waits beyond the n-th block until their stop token is requested, so a test can let a
// component run a known number of waits and then find it parked. Thread-safe.
class ManualEnv final : public Env {
 public:
  // The wall clock starts at `start` (by default 2024-03-07T14:05:09Z).
  explicit ManualEnv(SystemTime start = DefaultStart());

  SystemTime Now() override;
  std::chrono::steady_clock::time_point SteadyNow() override;
  bool WaitFor(std::chrono::milliseconds duration, std::stop_token stop) override;

  // Moves both clocks forward.
  void Advance(std::chrono::milliseconds duration);

  // The durations asked for, in order: of every wait started, and of the waits that ran to
  // their end (moving the clocks).
  std::vector<std::chrono::milliseconds> StartedWaits() const;
  std::vector<std::chrono::milliseconds> CompletedWaits() const;

  // Waits numbered above `n` (counting from 1, all waits so far included) are held; 0 holds
  // every later wait. Call it before the component starts waiting.
  void HoldWaitsAfter(size_t n);

  // Blocks until at least `n` waits have started (held or not); false after `patience` of
  // real time.
  bool AwaitStartedWaits(size_t n, std::chrono::milliseconds patience);

  static SystemTime DefaultStart();

 private:
  mutable Mutex mu_;
  std::condition_variable_any changed_;
  SystemTime now_;
  std::chrono::steady_clock::time_point steady_now_{};
  std::vector<std::chrono::milliseconds> started_;
  std::vector<std::chrono::milliseconds> completed_;
  std::optional<size_t> hold_after_;
};

}  // namespace whk::testing
