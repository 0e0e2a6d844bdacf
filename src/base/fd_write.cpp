/*
 * Writes repeatedly, dropping the accepted bytes from the view until it is empty.
 */
#include "base/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace whk {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Earlier rounds may already have written part of the data.
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace whk
