// Env: the clock and the waiting the program's components read through, so that tests can
// run time-driven behaviour (retry schedules, day files) with a clock of their own instead of
// sleeping.
#pragma once

#include <chrono>
#include <stop_token>

#include "base/time_format.h"

namespace whk {

// Implementations are safe to call from several threads at once.
class Env {
 public:
  virtual ~Env() = default;

  // Wall-clock time, as log entries and day files show it.
  virtual SystemTime Now() = 0;

  // A clock that never goes back, for deadlines and elapsed times.
  virtual std::chrono::steady_clock::time_point SteadyNow() = 0;

  // Waits for `duration`; returns false at once when `stop` is requested before or during
  // the wait, true once the full time has passed.
  virtual bool WaitFor(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

// The real clocks and waits. The object holds no state and is never destroyed, so components
// may keep a reference to it, also in tasks that outlive main.
Env& RealEnv();

}  // namespace whk
