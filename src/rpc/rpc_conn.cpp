/*
 * Carries RPC bytes over a stream socket. A read returns whatever has arrived, with 0 at the end
 * of the stream, while a write loops until all data is sent; both retry when a signal interrupts
 * them.
 */
#include "rpc/rpc_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"

namespace whk {

Result<size_t> FdRpcConn::Read(char* data, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), data, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Error::New("read: " + SystemErrorText(errno));
  }
}

Error FdRpcConn::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("write: " + SystemErrorText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Shutting down leaves the descriptor open, so its number cannot be reused under a blocked Read.
void FdRpcConn::Close() { ::shutdown(fd_.get(), SHUT_WR); }

void FdRpcConn::Abort() { ::shutdown(fd_.get(), SHUT_RDWR); }

}  // namespace whk
