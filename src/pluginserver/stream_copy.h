// The copy task of a redirected standard stream: pipe to multiplexed stream.
#pragma once

#include <string_view>

#include "logjson/text_logger.h"
#include "mux/stream.h"

namespace whk {

inline constexpr size_t kStreamCopyPiece = 32768;

// Copies what arrives on `pipe_fd` (non-blocking) to `stream` in pieces of up to 32768 bytes,
// in order, until the pipe ends (silently), a read or write fails (logs "[ERR] plugin: stream
// copy '<name>' error: <text>"), or `stop_fd` becomes readable or the stream is closed by the
// end of its session (silently, without taking more bytes from the pipe, so they stay there for
// the next connection). Never closes the stream.
void CopyPipeToStream(int pipe_fd, int stop_fd, MuxStream& stream, std::string_view name,
                      const TextLogger& log);

}  // namespace whk
