#include "rpc/task_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace whk {

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

TaskPool::~TaskPool() {
  MutexLock lock(mu_);
  stopping_ = true;
  for (Worker& w : workers_) w.wake.Notify();
  // Busy threads finish their task first; idle ones end at once.
  for (;;) {
    ReapLocked();  // threads may finish while it joins others, unlocked
    if (CountLocked(Worker::State::kFinished) > 0) continue;
    if (CountLocked(Worker::State::kAlive) == 0) break;
    while (CountLocked(Worker::State::kFinished) == 0) finished_.Wait(mu_);
  }
}

size_t TaskPool::CountLocked(Worker::State state) const {
  return static_cast<size_t>(std::count_if(workers_.begin(), workers_.end(),
                                           [state](const Worker& w) { return w.state == state; }));
}

size_t TaskPool::threads() const {
  MutexLock lock(mu_);
  return CountLocked(Worker::State::kAlive);
}

size_t TaskPool::idle_threads() const {
  MutexLock lock(mu_);
  return idle_.size();
}

bool TaskPool::Run(std::function<void()> task) {
  MutexLock lock(mu_);
  if (!idle_.empty()) {
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->task = std::move(task);
    lock.Unlock();
    // Outside the lock, so that the woken thread does not block on it at once; the slot
    // outlives any thread that uses it.
    worker->wake.Notify();
    return true;
  }
  ReapLocked();
  auto slot = std::find_if(workers_.begin(), workers_.end(),
                           [](const Worker& w) { return w.state == Worker::State::kFree; });
  Worker& worker = slot != workers_.end() ? *slot : workers_.emplace_back();
  worker.task = std::move(task);
  worker.state = Worker::State::kAlive;
  try {
    worker.thread = std::thread(&TaskPool::Loop, this, &worker);
  } catch (const std::system_error&) {
    worker.task = nullptr;
    worker.state = Worker::State::kFree;
    return false;
  }
  return true;
}

void TaskPool::Loop(Worker* self) {
  MutexLock lock(mu_);
  for (;;) {
    if (self->task) {
      std::function<void()> task = std::move(self->task);
      self->task = nullptr;
      lock.Unlock();
      task();
      task = nullptr;  // captured state is released outside the lock
      lock.Lock();
      if (stopping_) break;
      idle_.push_back(self);
    }
    // Run hands a task over under the lock and wakes the slot after releasing it.
    const auto idle_until = std::chrono::steady_clock::now() + idle_timeout_;
    while (!self->task && !stopping_) {
      lock.Unlock();
      const bool woken = self->wake.Wait(idle_until);
      lock.Lock();
      if (!woken) break;
    }
    if (self->task) continue;
    // Stopping, or idle too long; Run cannot pick this thread any more once it is off the list.
    idle_.erase(std::remove(idle_.begin(), idle_.end(), self), idle_.end());
    break;
  }
  self->state = Worker::State::kFinished;
  finished_.NotifyAll();
}

void TaskPool::ReapLocked() {
  std::vector<Worker*> done;
  for (Worker& w : workers_) {
    if (w.state == Worker::State::kFinished) {
      w.state = Worker::State::kJoining;
      done.push_back(&w);
    }
  }
  if (done.empty()) return;
  mu_.Unlock();
  for (Worker* w : done) w->thread.join();
  mu_.Lock();
  for (Worker* w : done) w->state = Worker::State::kFree;
}

}  // namespace whk
