#include "base/env.h"

#include <condition_variable>
#include <mutex>

namespace whk {
namespace {

class SystemEnv final : public Env {
 public:
  SystemTime Now() override { return std::chrono::system_clock::now(); }

  std::chrono::steady_clock::time_point SteadyNow() override {
    return std::chrono::steady_clock::now();
  }

  bool WaitFor(std::chrono::milliseconds duration, std::stop_token stop) override {
    // A private mutex and condition: only the stop request can wake the wait early.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Env& RealEnv() {
  // Stateless, so sharing one object between all callers shares nothing mutable. Never
  // destroyed: tasks still waiting while the process exits must not meet a dead object.
  static SystemEnv* const env = new SystemEnv();
  return *env;
}

}  // namespace whk
