// Keeps SIGINT from ending the process and logs each one received.
#pragma once

#include <thread>

#include "logjson/framework_logger.h"

namespace whk {

// While running, every SIGINT is counted and logged at level trace as "plugin received interrupt
// signal, ignoring" with "count" 1, 2, ... Other signals keep their effect. One per process.
class InterruptWatcher {
 public:
  // `logger` must outlive the watcher.
  explicit InterruptWatcher(FrameworkLogger& logger) : logger_(logger) {}
  ~InterruptWatcher() { Stop(); }
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // Installs the handler and starts the logging task. False when that is not possible.
  bool Start();
  // Stops logging; from then on SIGINT stays ignored without a line.
  void Stop();

 private:
  FrameworkLogger& logger_;
  std::thread task_;
};

}  // namespace whk
