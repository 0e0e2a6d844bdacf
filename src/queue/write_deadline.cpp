#include "queue/write_deadline.h"

#include <sys/socket.h>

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
  {
    MutexLock lock(mu_);
    fd_ = fd;
    deadline_ = Clock::now() + limit;
    fired_ = false;
  }
  if (!watcher_.joinable()) {
    watcher_ = std::thread([this] { Watch(); });
  } else {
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
    if (!deadline_) {
      changed_.Wait(mu_);
      continue;
    }
    if (Clock::now() < *deadline_) {
      changed_.WaitUntil(mu_, *deadline_);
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
