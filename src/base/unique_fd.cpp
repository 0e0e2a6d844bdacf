/*
 * Closes descriptors as their owner drops them, and opens pipes straight into owners.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/error.h"

namespace whk {

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
  if (old >= 0) IgnoreResult(::close(old));
}

bool OpenPipe(PipeFds& pipe, int flags) {
  int fds[2];
  // Returning here leaves the ends `pipe` already held untouched.
  if (::pipe2(fds, flags) != 0) return false;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return true;
}

}  // namespace whk
