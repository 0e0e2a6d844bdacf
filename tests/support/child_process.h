// A child process started by a test and ended when the test is done.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace whk::testing {

// Starts argv[0] (looked up in PATH) with the test's environment, its standard output and
// standard error sent to `log_file` (or /dev/null when empty). Destruction sends SIGTERM and
// reaps the process.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& log_file = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLocalPort();

// Waits up to `timeout_ms` until something accepts connections on 127.0.0.1:port.
bool WaitForLocalPort(int port, int timeout_ms);

}  // namespace whk::testing
