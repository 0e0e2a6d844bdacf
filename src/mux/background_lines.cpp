#include "mux/background_lines.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/fd_write.h"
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

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      work.wait(lock, [&] { return !queue.empty(); });
      Entry entry = std::move(queue.front());
      queue.pop_front();
      ++writing;
      size_t dropped_now = 0;
      if (dropped > 0 && queue.size() < kMaxPendingLines) dropped_now = std::exchange(dropped, 0);
      lock.unlock();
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
      lock.lock();
      --writing;
      if (queue.empty() && writing == 0) idle.notify_all();
    }
  }

  std::mutex mu;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<Entry> queue;
  size_t dropped = 0;
  int writing = 0;
  bool started = false;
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
  std::unique_lock lock(s.mu);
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
      lock.unlock();
      IgnoreResult(WriteAll(fd, line));
      return;
    }
  }
  s.queue.push_back(State::Entry{fd, std::move(line)});
  s.work.notify_one();
}

void BackgroundLines::WaitIdle() {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.idle.wait(lock, [&] { return s.queue.empty() && s.writing == 0; });
}

}  // namespace whk
