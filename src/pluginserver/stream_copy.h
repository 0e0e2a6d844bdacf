// The copy task of a redirected standard stream: pipe to multiplexed stream.
#pragma once

#include <string>
#include <string_view>

#include "base/mutex.h"
#include "logjson/text_logger.h"
#include "mux/stream.h"

namespace whk {

inline constexpr size_t kStreamCopyPiece = 32768;

// Bytes a copy task took from its pipe but could not hand to its stream, because the
// connection ended between the read and the write. The copy tasks of one pipe share it, and
// the next one sends these bytes before anything newer, so output written while a connection
// ends reaches the next connection instead of being lost. Thread-safe.
class PipeCarry {
 public:
  std::string Take() EXCLUDES(mu_);
  void Keep(std::string_view bytes) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::string bytes_ GUARDED_BY(mu_);
};

// Copies what arrives on `pipe_fd` (non-blocking) to `stream` in pieces of up to 32768 bytes,
// in order, after whatever `carry` holds, until the pipe ends (silently), a read or write fails
// (logs "[ERR] plugin: stream copy '<name>' error: <text>"; bytes not written go to `carry`),
// or `stop_fd` becomes readable or the stream is closed by the end of its session (silently,
// without taking more bytes from the pipe, so they stay there for the next connection). Never
// closes the stream.
void CopyPipeToStream(int pipe_fd, int stop_fd, MuxStream& stream, std::string_view name,
                      const TextLogger& log, PipeCarry& carry);

}  // namespace whk
