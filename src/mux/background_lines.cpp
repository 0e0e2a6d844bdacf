#include "mux/background_lines.h"

#include <chrono>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/fd_write.h"
#include "base/mutex.h"
#include "base/time_format.h"

namespace whk {

std::string MuxDiagnosticLine(std::string_view level, std::string_view message) {
  std::string line = FormatLocalDateTime(std::chrono::system_clock::now());
  line += ' ';
  line += level;
  line += " mux: ";  // the component tag
  line += message;
  line += '\n';
  return line;
}

struct BackgroundLines::State {
  struct Entry {
    int fd;
    std::string line;
  };

  void Run() EXCLUDES(mu) {
    MutexLock lock(mu);
    for (;;) {
      while (queue.empty()) work.Wait(mu);
      Entry entry = std::move(queue.front());
      queue.pop_front();
      ++writing;
      size_t dropped_now = 0;
      if (dropped > 0 && queue.size() < kMaxPendingLines) dropped_now = std::exchange(dropped, 0);
      lock.Unlock();
      IgnoreResult(WriteAll(entry.fd, entry.line));
      if (dropped_now > 0) {
        // The count follows the line that was waiting longest, at the place the gap began
        // being noticed; the descriptor is the one that line used.
        IgnoreResult(WriteAll(
            entry.fd,
            MuxDiagnosticLine("[WARN]", std::to_string(dropped_now) + " diagnostic lines "
                                                                      "dropped: standard "
                                                                      "error is not being read")));
      }
      lock.Lock();
      --writing;
      if (queue.empty() && writing == 0) idle.NotifyAll();
    }
  }

  Mutex mu;
  CondVar work;
  CondVar idle;
  std::deque<Entry> queue GUARDED_BY(mu);
  size_t dropped GUARDED_BY(mu) = 0;
  int writing GUARDED_BY(mu) = 0;
  bool started GUARDED_BY(mu) = false;
};

BackgroundLines& BackgroundLines::Instance() {
  // Never destroyed: its task may be blocked on a descriptor when the process ends.
  static BackgroundLines* instance = new BackgroundLines();
  return *instance;
}

BackgroundLines::State& BackgroundLines::state() {
  static State* state = new State();
  return *state;
}

void BackgroundLines::Write(int fd, std::string line) {
  State& s = state();
  MutexLock lock(s.mu);
  if (s.queue.size() >= kMaxPendingLines) {
    ++s.dropped;
    return;
  }
  if (!s.started) {
    try {
      std::thread([&s] { s.Run(); }).detach();
      s.started = true;
    } catch (const std::system_error&) {
      // No task to be had: this line is written here, as it would have been without one.
      lock.Unlock();
      IgnoreResult(WriteAll(fd, line));
      return;
    }
  }
  s.queue.push_back(State::Entry{fd, std::move(line)});
  s.work.NotifyOne();
}

void BackgroundLines::WaitIdle() {
  State& s = state();
  MutexLock lock(s.mu);
  while (!s.queue.empty() || s.writing != 0) s.idle.Wait(s.mu);
}

}  // namespace whk
