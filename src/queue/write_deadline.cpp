#include "queue/write_deadline.h"

#include <sys/socket.h>

#include <algorithm>

namespace whk {

WriteDeadline::~WriteDeadline() {
  {
    MutexLock lock(mu_);
    ending_ = true;
  }
  changed_.NotifyAll();
  if (watcher_.joinable()) watcher_.join();
}

void WriteDeadline::Arm(int fd, std::chrono::milliseconds limit) {
  bool wake;
  {
    MutexLock lock(mu_);
    fd_ = fd;
    limit_ = limit;
    deadline_ = Clock::now() + limit;
    fired_ = false;
    wake = *deadline_ < next_look_;
  }
  if (!watcher_.joinable()) {
    watcher_ = std::thread([this] { Watch(); });
  } else if (wake) {
    changed_.NotifyAll();
  }
}

bool WriteDeadline::Disarm() {
  MutexLock lock(mu_);
  deadline_.reset();
  fd_ = -1;
  return fired_;
}

void WriteDeadline::Watch() {
  MutexLock lock(mu_);
  while (!ending_) {
    const Clock::time_point now = Clock::now();
    if (!deadline_ || now < *deadline_) {
      next_look_ = deadline_ ? *deadline_ : now + std::max(limit_, std::chrono::milliseconds(1));
      changed_.WaitUntil(mu_, next_look_);
      continue;
    }
    // Still armed at the deadline: the write has not finished. Shutting the socket down (under
    // the lock, so Disarm cannot return meanwhile) makes the library's wait for it end.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    fired_ = true;
    deadline_.reset();
  }
}

}  // namespace whk
