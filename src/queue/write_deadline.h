// WriteDeadline: ends a socket write that is still under way at its deadline.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace whk {

// The AMQP library writes a message's frames with no time limit. A broker that stops reading
// (under a memory or disk alarm it stops reading from publishing connections) would hold such
// a write for as long as the alarm lasts. Armed around the write, a watcher task shuts the
// socket down at the deadline; the write then ends with an error, and Disarm tells the caller
// why. The watcher starts at the first Arm and ends with the object. Arm and Disarm come in
// pairs from one caller at a time; the socket must stay open until Disarm returns.
class WriteDeadline {
 public:
  WriteDeadline() = default;
  ~WriteDeadline();
  WriteDeadline(const WriteDeadline&) = delete;
  WriteDeadline& operator=(const WriteDeadline&) = delete;

  // The write on `fd` must be done within `limit` from now.
  void Arm(int fd, std::chrono::milliseconds limit) EXCLUDES(mu_);
  // Ends the watch. True when the deadline passed and the socket was shut down.
  bool Disarm() EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;
  void Watch() EXCLUDES(mu_);

  Mutex mu_;
  // Wakes the watcher when the object goes away, or when a deadline comes before the time it
  // means to look again. Arming needs no wake-up otherwise: the watcher never sleeps longer
  // than the last limit, so a deadline set later (now + the same limit) is never passed
  // unseen, and a write costs no thread switch.
  CondVar changed_;
  int fd_ GUARDED_BY(mu_) = -1;
  std::optional<Clock::time_point> deadline_ GUARDED_BY(mu_);
  std::chrono::milliseconds limit_ GUARDED_BY(mu_){0};
  Clock::time_point next_look_ GUARDED_BY(mu_);  // when the watcher looks again
  bool fired_ GUARDED_BY(mu_) = false;
  bool ending_ GUARDED_BY(mu_) = false;
  std::thread watcher_;  // started by the first Arm, from the one calling task
};

}  // namespace whk
