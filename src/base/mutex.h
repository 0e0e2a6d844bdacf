// Mutex, MutexLock and CondVar: std::mutex, a scoped guard and std::condition_variable with
// the thread-safety annotations that the standard library's types lack, so that clang checks
// which lock guards which data (see base/thread_annotations.h).
//
// They add no cost: every member is an inline call of the standard type it wraps, with no
// virtual functions and no extra state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace whk {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // True when the lock was free and is now held by the caller.
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // For the analysis only: states that the caller holds this lock (for code that cannot show
  // it, such as a callback known to run under the lock).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // The wrapped mutex, for standard waits that need it (std::condition_variable_any with a
  // stop token). Whoever locks through it bypasses the analysis.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction. Unlock and Lock release and take it again in
// between (the destructor releases it only when held).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.native()) {}
  // Takes over a lock the caller already holds.
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : lock_(mu.native(), std::adopt_lock) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // The standard guard, for standard waits that need it (std::condition_variable_any).
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// std::condition_variable over a Mutex. Each wait needs the mutex held and returns with it held
// again; it may wake spuriously, so callers wait in a loop on their condition (written in the
// caller, where the analysis sees the guarded data read under the lock).
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  void Wait(Mutex& mu) REQUIRES(mu) {
    Adopted lock(mu);
    cv_.wait(lock.lock);
  }
  // Waits until `done()`, called with `mu` held, is true (for tests and helpers whose condition
  // reads guarded data inside a lambda, which the analysis does not follow).
  template <class Predicate>
  void Wait(Mutex& mu, Predicate done) REQUIRES(mu) {
    Adopted lock(mu);
    cv_.wait(lock.lock, done);
  }
  // The same, giving up after `timeout`; returns done().
  template <class Rep, class Period, class Predicate>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Predicate done)
      REQUIRES(mu) {
    Adopted lock(mu);
    return cv_.wait_for(lock.lock, timeout, done);
  }
  // False when `deadline` passed (the caller re-checks its condition either way).
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    Adopted lock(mu);
    return cv_.wait_until(lock.lock, deadline) == std::cv_status::no_timeout;
  }
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& duration) REQUIRES(mu) {
    Adopted lock(mu);
    return cv_.wait_for(lock.lock, duration) == std::cv_status::no_timeout;
  }

 private:
  // The caller's hold on the mutex, lent to the standard wait and given back undone.
  struct Adopted {
    explicit Adopted(Mutex& mu) : lock(mu.native(), std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

}  // namespace whk
