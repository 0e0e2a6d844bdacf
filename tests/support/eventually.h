// Eventually: waits in tests for something that is expected to happen soon.
#pragma once

#include <chrono>
#include <thread>

namespace whk::testing {

// Polls `done` every `poll` until it holds; false once `patience` has passed without it. A
// patience that runs out is a failure of the test, never a measurement.
template <typename Done>
bool Eventually(Done done, std::chrono::milliseconds patience,
                std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace whk::testing
