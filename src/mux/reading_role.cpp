#include "mux/reading_role.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/error.h"
#include "mux/session_core.h"

namespace whk {

namespace {

// Adds one to an eventfd: a poll on it returns. A failed write leaves the counter set or the
// descriptor broken; either way there is nothing more to do.
void Signal(int event_fd) {
  const uint64_t one = 1;
  while (::write(event_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Waits until `fd` is readable or `interrupt_fd` (when not -1) is signalled, at most until
// `deadline`. Returns the readiness of `fd`; an interrupt is consumed.
bool PollReadable(int fd, int interrupt_fd, MuxDeadline deadline) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
  const nfds_t count = interrupt_fd >= 0 ? 2 : 1;
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - MuxClock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
    }
    const int n = ::poll(fds, count, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let the read report what is wrong
    if (count == 2 && (fds[1].revents & POLLIN) != 0) {
      uint64_t value;
      while (::read(interrupt_fd, &value, sizeof value) < 0 && errno == EINTR) {
      }
    }
    return fds[0].revents != 0;
  }
}

UniqueFd NewEventFd(int poll_fd) {
  if (poll_fd < 0) return UniqueFd();
  return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

}  // namespace

ReadingRole::ReadingRole(MuxSessionCore& session, int poll_fd)
    : session_(session),
      poll_fd_(poll_fd),
      interrupt_fd_(NewEventFd(poll_fd)),
      reader_kick_fd_(NewEventFd(poll_fd)) {}

void ReadingRole::Interrupt() { Signal(interrupt_fd_.get()); }

bool ReadingRole::TryTake() {
  bool kick;
  {
    MutexLock lock(mu_);
    if (held_) return false;
    held_ = true;
    ++takes_;
    kick = reader_polling_;
  }
  // The reader task watches the socket only while nobody holds the role; two tasks woken by
  // every frame would make the peer's send pay for two wake-ups.
  if (kick) Signal(reader_kick_fd_.get());
  return true;
}

void ReadingRole::Release() {
  {
    MutexLock lock(mu_);
    held_ = false;
    if (takeover_by_ != nullptr) {
      // Notify never blocks, so the asking task is woken under the lock that keeps its
      // wake-up alive (it clears takeover_by_ under this lock before it leaves).
      takeover_by_->Notify();
      takeover_by_ = nullptr;
    }
    // The reader task is woken only when it sleeps without a time limit; otherwise it looks
    // again within kReaderRecheck, and a stream task usually takes the role before then (a
    // server's next reading task, a caller's next wait). Waking it here every time would cost
    // a wake-up on every frame.
    if (!reader_asleep_) return;
  }
  role_free_.Notify();
}

void ReadingRole::RunReader() {
  if (!TakingTurns()) {
    // The reader task alone reads, waiting in the connection's own Read.
    TryTake();
    for (;;) {
      if (Error error = session_.HandleOneFrame()) {
        session_.Shutdown(error);
        return;
      }
    }
  }
  RunReaderTakingTurns();
}

void ReadingRole::RunReaderTakingTurns() {
  uint64_t takes_seen = 0;
  while (!session_.IsShutdown()) {
    {
      MutexLock lock(mu_);
      if (held_) {
        // While the role changes hands, look again now and then; once one holder has kept it
        // for a whole interval (a quiet session), sleep until a release wakes this task.
        const bool quiet = takes_ == takes_seen;
        takes_seen = takes_;
        reader_asleep_ = quiet;
        lock.Unlock();
        if (quiet) {
          role_free_.Wait();
        } else {
          role_free_.Wait(MuxClock::now() + kReaderRecheck);
        }
        lock.Lock();
        reader_asleep_ = false;
        continue;
      }
      reader_polling_ = true;
    }
    // Waits for input without the role, so that a stream task may take it meanwhile (and then
    // kicks this wait).
    const bool input = PollReadable(poll_fd_, reader_kick_fd_.get(), std::nullopt);
    {
      MutexLock lock(mu_);
      reader_polling_ = false;
    }
    if (!input || !TryTake()) continue;
    // The input may have been taken by the previous holder: look again without waiting.
    Error error;
    if (session_.HasBufferedInput() || PollReadable(poll_fd_, -1, MuxClock::now())) {
      if (!session_.IsShutdown()) error = session_.HandleBuffered();
    }
    Release();
    if (error) {
      session_.Shutdown(error);
      return;
    }
  }
}

bool ReadingRole::WaitReading(MuxStream* stream, WakeSignal& signal, bool (*ready)(MuxStream&),
                              MuxDeadline deadline) {
  if (!TakingTurns()) return signal.Wait(deadline);
  bool yielded = false;  // gave the role up to a newer task: leave it to that task
  bool holding = false;
  for (;;) {
    if (!holding) {
      if (signal.TryTake() || ready(*stream) || session_.IsShutdown()) return true;
      if (deadline && MuxClock::now() >= *deadline) return false;
      bool kick = false;
      {
        MutexLock lock(mu_);
        if (!held_ && !yielded) {
          held_ = true;
          ++takes_;
          holding = true;
          kick = reader_polling_;
        } else if (held_ && !yielded) {
          // The newest task waiting gets the socket: it is the one most likely to be answered
          // next (a caller that has just sent a request, a server that has just taken a call).
          takeover_by_ = &signal;
          if (poller_.load(std::memory_order_seq_cst) != nullptr) Interrupt();
        }
      }
      if (kick) Signal(reader_kick_fd_.get());
      if (!holding) {
        const bool woken = signal.Wait(deadline);
        MutexLock lock(mu_);
        if (takeover_by_ == &signal) takeover_by_ = nullptr;
        return woken;  // the caller looks again, and comes back to take the role if need be
      }
    }

    // Holding the role. Publishing the poller before looking at the signal pairs with a waker
    // setting the signal before looking at the poller: either this task sees the signal, or
    // the waker interrupts the poll.
    poller_.store(stream, std::memory_order_seq_cst);
    bool asked;  // a newer task asked for the role before it could see this one polling
    {
      MutexLock lock(mu_);
      asked = takeover_by_ != nullptr;
    }
    bool input = session_.HasBufferedInput();
    if (!input && !asked && !signal.IsSet() && !ready(*stream) && !session_.IsShutdown()) {
      input = PollReadable(poll_fd_, interrupt_fd_.get(), deadline);
    }
    poller_.store(nullptr, std::memory_order_seq_cst);
    if (input && !session_.IsShutdown()) {
      if (Error error = session_.HandleBuffered()) {
        Release();
        session_.Shutdown(error);
        return true;
      }
    }
    bool yield;
    {
      MutexLock lock(mu_);
      yield = takeover_by_ != nullptr;
    }
    if (signal.IsSet() || ready(*stream) || session_.IsShutdown()) {
      Release();
      return true;
    }
    if (deadline && MuxClock::now() >= *deadline) {
      Release();
      return false;
    }
    if (yield) {
      Release();
      holding = false;
      yielded = true;
    }
    // Otherwise the role stays here and the socket is watched again.
  }
}

}  // namespace whk
