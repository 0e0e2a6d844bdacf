#include "rpc/task_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace whk {

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Worker& w : workers_) w.wake.notify_one();
  // Busy threads finish their task first; idle ones end at once.
  while (!workers_.empty()) {
    finished_.wait(lock, [&] {
      return std::any_of(workers_.begin(), workers_.end(),
                         [](const Worker& w) { return w.finished; });
    });
    ReapLocked(lock);
  }
}

size_t TaskPool::threads() const {
  std::lock_guard lock(mu_);
  size_t alive = 0;
  for (const Worker& w : workers_) alive += w.finished ? 0 : 1;
  return alive;
}

size_t TaskPool::idle_threads() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

bool TaskPool::Run(std::function<void()> task) {
  std::unique_lock lock(mu_);
  ReapLocked(lock);
  if (!idle_.empty()) {
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->task = std::move(task);
    worker->wake.notify_one();
    return true;
  }
  Worker& worker = workers_.emplace_back();
  worker.task = std::move(task);
  try {
    worker.thread = std::thread(&TaskPool::Loop, this, &worker);
  } catch (const std::system_error&) {
    workers_.pop_back();
    return false;
  }
  return true;
}

void TaskPool::Loop(Worker* self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (self->task) {
      std::function<void()> task = std::move(self->task);
      self->task = nullptr;
      lock.unlock();
      task();
      task = nullptr;  // captured state is released outside the lock
      lock.lock();
      if (stopping_) break;
      idle_.push_back(self);
    }
    self->wake.wait_for(lock, idle_timeout_, [&] { return self->task || stopping_; });
    if (self->task) continue;
    // Stopping, or idle too long; Run cannot pick this thread any more once it is off the list.
    idle_.erase(std::remove(idle_.begin(), idle_.end(), self), idle_.end());
    break;
  }
  self->finished = true;
  finished_.notify_all();
}

void TaskPool::ReapLocked(std::unique_lock<std::mutex>& lock) {
  std::list<Worker> done;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->finished) done.splice(done.end(), workers_, it);
    it = next;
  }
  if (done.empty()) return;
  lock.unlock();
  for (Worker& w : done) w.thread.join();
  lock.lock();
}

}  // namespace whk
