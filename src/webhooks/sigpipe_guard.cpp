/*
 * Saves the thread's signal mask while blocking SIGPIPE, then drains a pending one before putting
 * that mask back.
 */
#include "webhooks/sigpipe_guard.h"

#include <pthread.h>

#include <ctime>

namespace whk {
namespace {

sigset_t SigpipeSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool SigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeGuard::SigpipeGuard() {
  const sigset_t set = SigpipeSet();
  pthread_sigmask(SIG_BLOCK, &set, &previous_mask_);
  // Already blocked by the caller: the caller decides what happens to it.
  active_ = sigismember(&previous_mask_, SIGPIPE) == 0;
}

SigpipeGuard::~SigpipeGuard() {
  if (!active_) return;
  const sigset_t set = SigpipeSet();
  // Taken while still blocked, because restoring the mask first would deliver it. The zero timeout
  // keeps the destructor from waiting if the signal is already gone.
  if (SigpipePending()) {
    const timespec no_wait{0, 0};
    sigtimedwait(&set, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

}  // namespace whk
