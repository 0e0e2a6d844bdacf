/*
 * Simulates time for code that waits: each wait is logged, then either moves both clocks at once
 * or parks until its stop token fires. One mutex guards the clocks, both logs and the hold
 * threshold, and one condition variable serves the parked waits as well as AwaitStartedWaits,
 * which a new log entry wakes.
 */
#include "support/manual_env.h"

namespace whk::testing {

ManualEnv::ManualEnv(SystemTime start) : now_(start) {}

SystemTime ManualEnv::DefaultStart() {
  return std::chrono::sys_days(std::chrono::year(2024) / 3 / 7) + std::chrono::hours(14) +
         std::chrono::minutes(5) + std::chrono::seconds(9);
}

SystemTime ManualEnv::Now() {
  MutexLock lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point ManualEnv::SteadyNow() {
  MutexLock lock(mu_);
  return steady_now_;
}

bool ManualEnv::WaitFor(std::chrono::milliseconds duration, std::stop_token stop) {
  MutexLock lock(mu_);
  started_.push_back(duration);
  changed_.notify_all();
  // The wait is already in started_, so with a threshold of 2 the third wait sees 3 > 2 and parks.
  // Parking releases mu_, so other calls still get through.
  if (hold_after_ && started_.size() > *hold_after_) {
    // A held wait ends only on its stop request (a standard wait: it takes a stop token).
    changed_.wait(lock.native(), stop, [] { return false; });
    return false;
  }
  if (stop.stop_requested()) return false;
  now_ += duration;
  steady_now_ += duration;
  completed_.push_back(duration);
  return true;
}

void ManualEnv::Advance(std::chrono::milliseconds duration) {
  MutexLock lock(mu_);
  now_ += duration;
  steady_now_ += duration;
}

std::vector<std::chrono::milliseconds> ManualEnv::StartedWaits() const {
  MutexLock lock(mu_);
  return started_;
}

std::vector<std::chrono::milliseconds> ManualEnv::CompletedWaits() const {
  MutexLock lock(mu_);
  return completed_;
}

void ManualEnv::HoldWaitsAfter(size_t n) {
  MutexLock lock(mu_);
  hold_after_ = n;
}

bool ManualEnv::AwaitStartedWaits(size_t n, std::chrono::milliseconds patience) {
  MutexLock lock(mu_);
  return changed_.wait_for(lock.native(), patience, [&] { return started_.size() >= n; });
}

}  // namespace whk::testing
