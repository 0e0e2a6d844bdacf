// BackgroundLines: writes the multiplexer's diagnostic lines to a descriptor from a task of
// their own.
//
// A session's reader logs from inside frame handling. In the plugin, standard error is a pipe
// whose bytes reach the host over one of the session's own streams; a host that stops reading
// that stream lets the pipe fill, and a direct write would then block the reader, which is
// the very task that must process the window updates letting the pipe drain again. So lines
// are queued and written by one process-wide task, in the order they were queued. At most
// kMaxPendingLines wait; further lines are dropped and counted, and once there is room again
// the count goes out in a line of its own, so a lost line never passes unnoticed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace whk {

// One diagnostic line of the multiplexer: local time stamp, level ("[ERR]", "[WARN]"), the
// "mux" tag, the message and a line feed.
std::string MuxDiagnosticLine(std::string_view level, std::string_view message);

class BackgroundLines {
 public:
  static constexpr size_t kMaxPendingLines = 1024;

  // The process-wide instance; its task starts with the first line.
  static BackgroundLines& Instance();

  // Queues `line` (written as it is, in one write) for `fd`. Never blocks on the descriptor.
  void Write(int fd, std::string line);

  // Waits until every line queued so far has been written (or dropped). For tests.
  void WaitIdle();

 private:
  BackgroundLines() = default;
  struct State;
  State& state();
};

}  // namespace whk
