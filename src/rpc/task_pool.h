// TaskPool: runs every task at once on a thread of its own, reusing idle threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/wake_signal.h"

namespace whk {

// How long a thread of a TaskPool waits for a next task before it ends.
inline constexpr std::chrono::milliseconds kTaskPoolIdleTimeout{10000};

// Run never queues a task behind another: it hands the task to a thread that waits idle, or
// starts a new thread. So a task that runs long (or never ends) delays no other task, while a
// run of short tasks costs no thread start each. Threads idle for `idle_timeout` end. The
// destructor waits for every task to finish and joins every thread. Thread-safe; Run may be
// called from inside a task, but not after destruction has begun.
class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idle_timeout = kTaskPoolIdleTimeout);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Returns false, without running `task`, only when a new thread was needed and the system
  // refused to start one.
  [[nodiscard]] bool Run(std::function<void()> task) EXCLUDES(mu_);

  // Threads alive now (busy or idle), and those of them waiting idle.
  size_t threads() const EXCLUDES(mu_);
  size_t idle_threads() const EXCLUDES(mu_);

 private:
  // A slot for one thread. Slots live as long as the pool, so a wake-up sent to a slot after
  // its thread has ended (and even after the slot got a new thread) is harmless. `task` and
  // `state` are under the pool's mu_ (an annotation cannot name the outer object's lock).
  struct Worker {
    enum class State { kAlive, kFinished, kJoining, kFree };
    std::thread thread;
    WakeSignal wake;             // a task was handed over, or the pool stops
    std::function<void()> task;  // under mu_; set by Run, taken by the worker
    State state = State::kFree;  // under mu_
  };

  void Loop(Worker* self) EXCLUDES(mu_);
  // Joins the threads that have ended and frees their slots; releases mu_ while joining.
  void ReapLocked() REQUIRES(mu_);
  size_t CountLocked(Worker::State state) const REQUIRES(mu_);

  const std::chrono::milliseconds idle_timeout_;
  mutable Mutex mu_;
  CondVar finished_;  // a worker has finished
  bool stopping_ GUARDED_BY(mu_) = false;
  std::list<Worker> workers_ GUARDED_BY(mu_);  // every slot
  // Alive and waiting for a task, most recently idle last.
  std::vector<Worker*> idle_ GUARDED_BY(mu_);
};

}  // namespace whk
