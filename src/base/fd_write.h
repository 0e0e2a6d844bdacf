// Writing whole buffers to file descriptors.
#pragma once

#include <string_view>

namespace whk {

// Writes all of `data` to `fd`, retrying on EINTR and short writes. Returns false on error.
// A caller that needs one entry to stay whole under concurrent appends passes it in one
// call: for regular files in append mode and pipes below PIPE_BUF the kernel keeps it whole.
[[nodiscard]] bool WriteAll(int fd, std::string_view data);

}  // namespace whk
