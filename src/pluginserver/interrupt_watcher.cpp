#include "pluginserver/interrupt_watcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/error.h"

namespace whk {

namespace {

constexpr char kInterrupt = 'i';
constexpr char kStop = 's';

// The handler's pipe. Created once and kept for the life of the process, so that a handler that
// runs late never writes into a descriptor number that was reused.
int g_pipe[2] = {-1, -1};

void OnInterrupt(int) {
  const int saved = errno;
  if (g_pipe[1] >= 0) IgnoreResult(::write(g_pipe[1], &kInterrupt, 1));
  errno = saved;
}

}  // namespace

bool InterruptWatcher::Start() {
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
  IgnoreResult(::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK));
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0) return false;
  task_ = std::thread([this] {
    uint64_t count = 0;
    for (;;) {
      char byte;
      const ssize_t n = ::read(g_pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == kStop) return;
      ++count;
      logger_.Trace("plugin received interrupt signal, ignoring", {"count", count});
    }
  });
  return true;
}

void InterruptWatcher::Stop() {
  if (!task_.joinable()) return;
  ::signal(SIGINT, SIG_IGN);
  while (::write(g_pipe[1], &kStop, 1) < 0 && errno == EINTR) {
  }
  task_.join();
}

}  // namespace whk
