/*
 * Runs a program to its end, feeding its standard input and collecting both outputs under a
 * deadline. RunProcess prepares arguments, environment and pipes, forks, and learns through a
 * fourth pipe whether the program started. One poll loop then moves the data and watches for the
 * exit. The child leads its own process group, so a kill also reaches descendants that stayed in
 * that group.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/error.h"
#include "base/mutex.h"
#include "base/system_error.h"
#include "base/unique_fd.h"

extern char** environ;

namespace whk::testing {
namespace {

// Later steps win: a name both removed and added ends up with the added value. Splitting at the
// first equals sign keeps values whole, so A=b=c gives name A and value b=c.
std::vector<std::string> BuildEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const std::string& name : options.removed_env) variables.erase(name);
  for (const auto& [name, value] : options.extra_env) variables[name] = value;
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
  return result;
}

// Only async-signal-safe calls between fork and exec. Reports errno on `report`.
[[noreturn]] void RunChild(const ProcessOptions& options, char* const* argv, char* const* envp,
                           int stdin_fd, int stdout_fd, int stderr_fd, int report) {
  ::setpgid(0, 0);
  // A blocked signal mask and ignored signals survive exec. Without this reset the program would
  // inherit the SIG_IGN that SigpipeGuard set before the fork.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // Tells the parent which call failed: 1 for dup2, 2 for chdir, 3 for execve.
  int step = 0;
  if (::dup2(stdin_fd, STDIN_FILENO) < 0 || ::dup2(stdout_fd, STDOUT_FILENO) < 0 ||
      ::dup2(stderr_fd, STDERR_FILENO) < 0) {
    step = 1;
  } else if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) {
    step = 2;
  } else {
    ::execve(argv[0], argv, envp);
    step = 3;
  }
  // Reached only on failure, since a successful execve does not return. errno is read before
  // another call can change it.
  const int report_data[2] = {step, errno};
  IgnoreResult(::write(report, report_data, sizeof report_data));
  ::_exit(127);
}

// Ignores SIGPIPE for the lifetime of all concurrent runs, restoring the old disposition
// after the last one.
class SigpipeGuard {
 public:
  // Writing to a child that has closed its input would otherwise kill this process with SIGPIPE;
  // ignored, the write fails with EPIPE instead. Only the first user saves the old disposition, so
  // a nested run cannot save SIG_IGN as the one to restore.
  SigpipeGuard() {
    MutexLock lock(mutex_);
    if (users_++ == 0) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ignore, &previous_);
    }
  }
  ~SigpipeGuard() {
    MutexLock lock(mutex_);
    if (--users_ == 0) ::sigaction(SIGPIPE, &previous_, nullptr);
  }

 private:
  static inline Mutex mutex_;
  static inline int users_ = 0;
  static inline struct sigaction previous_ {};
};

void SetNonBlocking(int fd) {
  IgnoreResult(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK));
}

}  // namespace

ProcessResult RunProcess(const ProcessOptions& options) {
  ProcessResult result;
  if (options.argv.empty()) {
    result.start_error = "no program given";
    return result;
  }
  SigpipeGuard sigpipe_guard;

  // Everything the child needs is prepared before fork.
  std::vector<std::string> argv_storage = options.argv;
  // These pointers borrow the characters of argv_storage, which must stay unchanged until the
  // child has called execve.
  std::vector<char*> argv;
  for (std::string& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = BuildEnvironment(options);
  std::vector<char*> envp;
  for (std::string& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Close-on-exec keeps stray pipe ends out of the program; a leftover write end of its own input
  // would hide the end of that input. The copies dup2 makes on descriptors 0 to 2 lose the flag
  // and survive.
  PipeFds stdin_pipe, stdout_pipe, stderr_pipe, report_pipe;
  if (!OpenPipe(stdin_pipe, O_CLOEXEC) || !OpenPipe(stdout_pipe, O_CLOEXEC) ||
      !OpenPipe(stderr_pipe, O_CLOEXEC) || !OpenPipe(report_pipe, O_CLOEXEC)) {
    result.start_error = "pipe: " + SystemErrorText(errno);
    return result;
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    result.start_error = "fork: " + SystemErrorText(errno);
    return result;
  }
  if (pid == 0) {
    RunChild(options, argv.data(), envp.data(), stdin_pipe.read.get(), stdout_pipe.write.get(),
             stderr_pipe.write.get(), report_pipe.write.get());
  }
  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins
  // The parent must drop the child's ends: while it held a write end open, the matching read could
  // never see end of file, and the report read below would hang.
  stdin_pipe.read.reset();
  stdout_pipe.write.reset();
  stderr_pipe.write.reset();
  report_pipe.write.reset();

  // Blocks until the child execs or fails. A successful exec closes the last write end, so the
  // read returns 0; a failure delivers both integers.
  int report_data[2] = {0, 0};
  ssize_t reported;
  do {
    reported = ::read(report_pipe.read.get(), report_data, sizeof report_data);
  } while (reported < 0 && errno == EINTR);
  if (reported == static_cast<ssize_t>(sizeof report_data)) {
    std::string what = "exec " + options.argv[0];
    if (report_data[0] == 1) what = "dup2";
    if (report_data[0] == 2) what = "chdir " + options.working_dir;
    result.start_error = what + ": " + SystemErrorText(report_data[1]);
    // The child exits right after reporting, so this wait is short and leaves no zombie.
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
  }

  // Blocking calls could deadlock: the parent stuck writing a large input while the child is stuck
  // writing output nobody reads.
  SetNonBlocking(stdin_pipe.write.get());
  SetNonBlocking(stdout_pipe.read.get());
  SetNonBlocking(stderr_pipe.read.get());
  size_t stdin_written = 0;
  if (options.stdin_text.empty()) stdin_pipe.write.reset();

  // The clock starts only once the program is known to have started.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool exited = false;
  int status = 0;
  while (true) {
    // A reaped pid must not be waited for again, and status has to keep its value.
    if (!exited) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) exited = true;
    }
    // The exit alone is not enough: unread output may remain, or a descendant may still hold the
    // pipes open.
    if (exited && stdout_pipe.read.get() < 0 && stderr_pipe.read.get() < 0) break;

    pollfd fds[3];
    nfds_t count = 0;
    for (int fd : {stdout_pipe.read.get(), stderr_pipe.read.get()}) {
      if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    }
    if (stdin_pipe.write.get() >= 0) fds[count++] = pollfd{stdin_pipe.write.get(), POLLOUT, 0};

    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::kill(-pid, SIGKILL);
      // If the child had already exited and only a descendant kept the output open, the group is
      // killed but the run does not count as timed out.
      if (!exited) {
        result.timed_out = true;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        exited = true;
      }
      break;
    }
    // Wake up now and then to notice the child's exit while its output is still open.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The cast truncates, so 0.4 ms left would become 0 and make poll spin; adding 1 rounds up.
    // The cap of 20 bounds how late an exit is noticed.
    const int wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 20));
    if (count == 0) {  // output closed: only the exit is left to notice
      ::usleep(1000);
      continue;
    }
    if (::poll(fds, count, wait_ms) < 0 && errno != EINTR) {
      result.start_error = "poll: " + SystemErrorText(errno);
      break;
    }

    char buffer[65536];
    // Reads until the pipe is empty, whatever poll reported. Resetting the descriptor at end of
    // file takes it out of the next poll and lets the loop finish.
    const auto drain = [&](UniqueFd& fd, std::string& out) {
      if (fd.get() < 0) return;
      while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
          out.append(buffer, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        fd.reset();  // end of output or an error
        return;
      }
    };
    drain(stdout_pipe.read, result.stdout_text);
    drain(stderr_pipe.read, result.stderr_text);
    // One write per turn, possibly partial: if 60000 of 100000 bytes fit, the next turn offers the
    // other 40000. Closing after the last byte gives the child its end of input; a child that
    // stopped reading ends the feeding early.
    if (stdin_pipe.write.get() >= 0) {
      const ssize_t n = ::write(stdin_pipe.write.get(), options.stdin_text.data() + stdin_written,
                                options.stdin_text.size() - stdin_written);
      if (n > 0) stdin_written += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) ||
          stdin_written == options.stdin_text.size()) {
        stdin_pipe.write.reset();
      }
    }
  }

  // Only a failed poll gets here with the child unreaped; status must be filled before it is
  // decoded.
  if (!exited) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

}  // namespace whk::testing
