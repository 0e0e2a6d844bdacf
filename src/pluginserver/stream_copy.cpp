#include "pluginserver/stream_copy.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/system_error.h"

namespace whk {

void CopyPipeToStream(int pipe_fd, int stop_fd, MuxStream& stream, std::string_view name,
                      const TextLogger& log) {
  auto fail = [&](const std::string& text) {
    log.Print("[ERR] plugin: stream copy '" + std::string(name) + "' error: " + text);
  };
  char buffer[kStreamCopyPiece];
  for (;;) {
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {pipe_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail("poll: " + SystemErrorText(errno));
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    // A stream closed by the session's end takes nothing more: the bytes stay in the pipe for
    // the next connection instead of being read and lost.
    if (stream.state() == MuxStreamState::kClosed) return;
    const ssize_t n = ::read(pipe_fd, buffer, sizeof buffer);
    if (n == 0) return;  // end of file
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail("read: " + SystemErrorText(errno));
    }
    IoResult written = stream.Write(buffer, static_cast<size_t>(n));
    if (written.error) return fail(written.error.text());
  }
}

}  // namespace whk
