#include "base/wake_signal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace whk {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "the futex word must be a plain 32-bit word");

uint32_t* FutexWord(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

}  // namespace

// The waker publishes the signal, then looks for sleepers; a waiter announces itself, then
// lets the kernel check the signal as it goes to sleep. Both orders are sequentially
// consistent, so either the waker sees the waiter and wakes it, or the kernel sees the signal
// and does not put the waiter to sleep.
void WakeSignal::Notify() {
  word_.store(1, std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_seq_cst) == 0) return;
  ::syscall(SYS_futex, FutexWord(word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool WakeSignal::Wait(std::optional<Clock::time_point> deadline) {
  timespec until{};
  if (deadline) {
    const auto since_epoch = deadline->time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    until.tv_sec = static_cast<time_t>(seconds.count());
    until.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  }
  for (;;) {
    if (word_.load(std::memory_order_relaxed) != 0 && TryTake()) return true;
    if (deadline && Clock::now() >= *deadline) return TryTake();
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    // Sleeps only while the word is still 0. The absolute time-out of FUTEX_WAIT_BITSET is on
    // the monotonic clock, which is the steady clock's.
    const long rc = ::syscall(SYS_futex, FutexWord(word_), FUTEX_WAIT_BITSET_PRIVATE, 0,
                              deadline ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    const int error = rc == 0 ? 0 : errno;
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
    if (error == ETIMEDOUT) return TryTake();
    // Woken, signal already set (EAGAIN) or interrupted: look again.
  }
}

}  // namespace whk
