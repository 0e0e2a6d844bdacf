// WakeSignal: a single-slot wake-up between tasks of one process.
//
// Notify sets the signal (a signal not yet taken absorbs further ones) and wakes every task
// waiting for it; Wait takes the signal, sleeping until one is set or a deadline passes. A
// waiter that was woken re-checks whatever condition it waits for, so merged or early
// wake-ups are harmless.
//
// It sits directly on the kernel's futex: a Notify with nobody asleep is two atomic operations
// and no system call, and a woken task leaves without waking anyone else (a condition
// variable's mutex, re-taken after a wait, costs the woken task another system call on its way
// out). On hand-offs between tasks every system call saved is a visible share of the time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace whk {

class WakeSignal {
 public:
  using Clock = std::chrono::steady_clock;

  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Sets the signal and wakes the waiting tasks. Never blocks; safe from any task.
  void Notify();

  // Takes the signal, waiting for it as long as needed or until `deadline`. Returns true when
  // the signal was taken, false when the deadline passed without one.
  bool Wait(std::optional<Clock::time_point> deadline = std::nullopt);

  // Whether the signal is set, without taking it.
  bool IsSet() const { return word_.load(std::memory_order_seq_cst) != 0; }

  // Takes the signal if it is set, without waiting.
  bool TryTake() { return word_.exchange(0, std::memory_order_acquire) != 0; }

 private:
  std::atomic<uint32_t> word_{0};     // 1 while set
  std::atomic<uint32_t> waiters_{0};  // tasks inside Wait that may sleep
};

}  // namespace whk
