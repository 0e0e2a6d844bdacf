#include "queue/write_deadline.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "base/unique_fd.h"

namespace whk {
namespace {

using namespace std::chrono_literals;

// Writes `size` bytes to `fd` with blocking sends; the errno of the first failed send, or 0.
int WriteAll(int fd, size_t size) {
  const std::string chunk(64 << 10, 'x');
  for (size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), size - sent), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    sent += static_cast<size_t>(n);
  }
  return 0;
}

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    writer.reset(fds[0]);
    reader.reset(fds[1]);
  }
  UniqueFd writer;
  UniqueFd reader;  // never read: the writer's buffers fill and its send blocks
};

TEST(WriteDeadlineTest, AWriteThatStallsEndsAtTheDeadlineAndAQuickOneIsLeftAlone) {
  WriteDeadline deadline;
  {
    SocketPair quick;
    deadline.Arm(quick.writer.get(), 10s);
    EXPECT_EQ(WriteAll(quick.writer.get(), 1024), 0);
    EXPECT_FALSE(deadline.Disarm());
  }
  // The same watcher serves the next write; more than the socket buffers can hold stalls.
  SocketPair stalled;
  deadline.Arm(stalled.writer.get(), 100ms);
  EXPECT_EQ(WriteAll(stalled.writer.get(), 64 << 20), EPIPE);
  EXPECT_TRUE(deadline.Disarm());
  // Disarmed, it fires no more: a later write on another socket is untouched.
  SocketPair after;
  deadline.Arm(after.writer.get(), 10s);
  EXPECT_EQ(WriteAll(after.writer.get(), 1024), 0);
  EXPECT_FALSE(deadline.Disarm());
}

}  // namespace
}  // namespace whk
