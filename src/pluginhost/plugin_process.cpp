/*
 * Launches a child process with pipes on its three standard streams and follows it until it is
 * reaped. Start forks and executes the program, hands the parent's pipe ends to Impl and starts a
 * thread that gathers standard error under a mutex. Standard output has no such thread: it is read
 * when the caller asks, and bytes past a returned line wait in a buffer for the next read. Wait
 * polls for the exit and records the status, which Signal and the destructor check before they
 * send a signal, because the system may give a reaped pid to another process.
 */
#include "pluginhost/plugin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/system_error.h"
#include "base/unique_fd.h"

extern char** environ;

namespace whk {

// The standard-error thread holds a reference to this object, so it must stay at one address and
// be freed only after that thread is joined.
struct PluginProcess::Impl {
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
  std::thread stderr_reader;
  mutable Mutex mu;
  mutable CondVar cv;
  std::string stderr_text GUARDED_BY(mu);
  std::string stdout_pending;  // the owner's task only
  // Empty until Wait reaps the child; once set, it is final and pid_ must no longer be signalled
  // or waited for.
  std::optional<int> status;
};

namespace {

// Folds both ways of ending into one number, as shells do: exit code 3 gives 3, death by SIGKILL
// (9) gives 137.
int ExitStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Reads what is available within `timeout`; false at end of file, error or time-out.
bool ReadSome(int fd, std::string& out, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r <= 0) return false;
  char buf[4096];
  // After poll this read does not block; at end of file poll also wakes up and the read then
  // returns 0.
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  out.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

Result<std::unique_ptr<PluginProcess>> PluginProcess::Start(
    const std::string& path, const std::map<std::string, std::string>& env,
    const std::string& work_dir) {
  PipeFds in, out, err;
  // Close-on-exec keeps the child from inheriting the parent's ends: if it held the write end of
  // its own standard input, it would never see end of file there. The copies made by dup2 do not
  // carry the flag and so survive exec.
  if (!OpenPipe(in, O_CLOEXEC) || !OpenPipe(out, O_CLOEXEC) || !OpenPipe(err, O_CLOEXEC)) {
    return Error::New("pipe2: " + SystemErrorText(errno));
  }
  // The environment is prepared before fork: the child only calls async-signal-safe functions.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Applied after the inherited variables, so the caller's values win.
  for (const auto& [key, value] : env) {
    if (value.empty()) {
      merged.erase(key);
    } else {
      merged[key] = value;
    }
  }
  std::vector<std::string> entries;
  for (const auto& [key, value] : merged) entries.push_back(key + "=" + value);
  // These pointers lead into the strings of `entries`, which must not change or go away before
  // execve.
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = path;
  char* argv[] = {program.data(), nullptr};

  const pid_t pid = ::fork();
  if (pid < 0) return Error::New("fork: " + SystemErrorText(errno));
  if (pid == 0) {
    // The child never returns from here: its owners are never destroyed, exec closes the ends.
    IgnoreResult(::dup2(in.read.get(), 0));
    IgnoreResult(::dup2(out.write.get(), 1));
    IgnoreResult(::dup2(err.write.get(), 2));
    if (::chdir(work_dir.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  // The parent gives up the child's ends; while it held a write end, its own reads would never
  // reach end of file.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  auto process = std::unique_ptr<PluginProcess>(new PluginProcess());
  process->pid_ = pid;
  process->impl_ = std::make_unique<Impl>();
  Impl& impl = *process->impl_;
  impl.stdin_fd = std::move(in.write);
  impl.stdout_fd = std::move(out.read);
  impl.stderr_fd = std::move(err.read);
  // Reading all the time keeps the child from blocking on a full standard-error pipe. Capturing
  // `impl` by reference is valid after the return, since moving the unique_ptr does not move the
  // object.
  impl.stderr_reader = std::thread([&impl] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(impl.stderr_fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      MutexLock lock(impl.mu);
      impl.stderr_text.append(buf, static_cast<size_t>(n));
      impl.cv.NotifyAll();
    }
  });
  return process;
}

PluginProcess::~PluginProcess() {
  if (!impl_) return;
  if (!impl_->status) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(30));
  }
  impl_->stdin_fd.reset();
  impl_->stdout_fd.reset();
  // The thread leaves its loop when standard error ends, so the kill comes before this join, and
  // the descriptor it reads is closed only afterwards.
  if (impl_->stderr_reader.joinable()) impl_->stderr_reader.join();
  impl_->stderr_fd.reset();
}

Result<std::string> PluginProcess::ReadStdoutLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string& pending = impl_->stdout_pending;
  for (;;) {
    // Look at buffered bytes before reading: if one read brought "a\nb", this call returns "a\n"
    // and the next one starts with "b".
    const size_t lf = pending.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending.substr(0, lf + 1);
      pending.erase(0, lf + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadSome(impl_->stdout_fd.get(), pending, left)) {
      // At the end or the time-out an unfinished line is returned as a success without its line
      // feed; only an empty buffer is an error.
      if (pending.empty()) return Error::New("no line on standard output");
      std::string rest;
      rest.swap(pending);
      return rest;
    }
  }
}

std::string PluginProcess::ReadStdoutRest(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  // Start with what ReadStdoutLine read beyond its line, so that no output is lost between the two
  // calls.
  out.swap(impl_->stdout_pending);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadSome(impl_->stdout_fd.get(), out, left)) return out;
  }
}

std::string PluginProcess::Stderr() const {
  MutexLock lock(impl_->mu);
  return impl_->stderr_text;
}

bool PluginProcess::WaitStderrContains(const std::string& text,
                                       std::chrono::milliseconds timeout) const {
  MutexLock lock(impl_->mu);
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (impl_->stderr_text.find(text) == std::string::npos) {
    if (!impl_->cv.WaitUntil(impl_->mu, end)) {
      // Look once more, as the text may have arrived just as the wait ran out.
      return impl_->stderr_text.find(text) != std::string::npos;
    }
  }
  return true;
}

bool PluginProcess::WriteStdin(const std::string& bytes) {
  size_t done = 0;
  // A pipe may take only part of the bytes, so continue from `done` until all are written.
  while (done < bytes.size()) {
    const ssize_t n = ::write(impl_->stdin_fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<int> PluginProcess::Wait(std::chrono::milliseconds timeout) {
  if (impl_->status) return impl_->status;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    // WNOHANG with a short sleep lets the deadline be kept; a zero timeout still checks once.
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      impl_->status = ExitStatus(raw);
      return impl_->status;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void PluginProcess::Signal(int signal_number) {
  if (!impl_->status) ::kill(pid_, signal_number);
}

}  // namespace whk
