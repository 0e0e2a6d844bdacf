// Keeps SIGPIPE from ending the process while this thread writes to sockets.
#pragma once

#include <signal.h>

namespace whk {

// Blocks SIGPIPE for the calling thread for the guard's lifetime and discards a SIGPIPE
// raised meanwhile; does nothing when the thread blocks SIGPIPE already. libcurl avoids the
// signal where the system allows, but a write to a socket closed by the peer may still
// raise it, and its default action ends the process. Create and destroy on one thread.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t previous_mask_;
  bool active_ = false;
};

}  // namespace whk
