#include "pluginserver/stream_copy.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/system_error.h"

namespace whk {

std::string PipeCarry::Take() {
  MutexLock lock(mu_);
  return std::exchange(bytes_, std::string());
}

void PipeCarry::Keep(std::string_view bytes) {
  MutexLock lock(mu_);
  bytes_.append(bytes);
}

void CopyPipeToStream(int pipe_fd, int stop_fd, MuxStream& stream, std::string_view name,
                      const TextLogger& log, PipeCarry& carry) {
  auto fail = [&](const std::string& text) {
    log.Print("[ERR] plugin: stream copy '" + std::string(name) + "' error: " + text);
  };
  // Writes `size` bytes; on failure keeps the rest for the next connection.
  auto write = [&](const char* data, size_t size) {
    IoResult written = stream.Write(data, size);
    if (!written.error) return true;
    carry.Keep(std::string_view(data + written.count, size - written.count));
    fail(written.error.text());
    return false;
  };
  if (const std::string earlier = carry.Take(); !earlier.empty()) {
    if (!write(earlier.data(), earlier.size())) return;
  }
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
    if (!write(buffer, static_cast<size_t>(n))) return;
  }
}

}  // namespace whk
