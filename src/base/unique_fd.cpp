#include "base/unique_fd.h"

#include <unistd.h>

#include "base/error.h"

namespace whk {

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
  if (old >= 0) IgnoreResult(::close(old));
}

}  // namespace whk
