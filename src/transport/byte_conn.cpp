/*
 * Moves bytes over a stream socket with blocking system calls. Reads go through one readv loop and
 * writes through one sendmsg loop, whose wait is a send time-out on the socket. Both loops test
 * the flag set by Close before each system call and again after an end or a hard failure, so a
 * local shutdown is told apart from one by the peer. WriteFull builds a complete write from the
 * partial ones of a ByteConn.
 */
#include "transport/byte_conn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/system_error.h"

namespace whk {

namespace {

constexpr std::string_view kClosedText = "use of closed connection";

Error OpError(std::string_view op, int errnum) {
  return Error::New(std::string(op) + ": " + SystemErrorText(errnum));
}

}  // namespace

Error WriteFull(ByteConn& conn, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const IoSlice slice{data + done, size - done};
    Result<size_t> n =
        conn.WriteSome(std::span<const IoSlice>(&slice, 1), std::chrono::milliseconds(1000));
    if (!n.ok()) return n.error();
    // A result of 0 only means the one-second wait ran out, so the loop offers the same bytes
    // again: 10 bytes with results 4, 0 and 6 take three rounds. After an error, part of the data
    // may already be sent.
    done += *n;
  }
  return Error();
}

FdConn::FdConn(int fd, std::string local_address, std::string remote_address)
    : fd_(fd),
      local_address_(std::move(local_address)),
      remote_address_(std::move(remote_address)) {
  // Reads and writes block in the kernel; a send time-out bounds each write's wait.
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  // On a non-blocking socket readv would fail with EAGAIN while no data is there, and ReadWithMore
  // would report that as an error.
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK);
}

FdConn::~FdConn() { Close(); }

void FdConn::Close() {
  // The flag goes up before the shutdown, so a thread woken by it finds closed_ set.
  if (closed_.exchange(true)) return;
  // Wakes poll in other threads; the descriptor stays valid until destruction.
  ::shutdown(fd_.get(), SHUT_RDWR);
}

Result<size_t> FdConn::Read(char* buffer, size_t size) {
  return ReadWithMore(buffer, size, nullptr, 0);
}

Result<size_t> FdConn::ReadWithMore(char* buffer, size_t size, char* more, size_t more_size) {
  iovec vec[2] = {{buffer, size}, {more, more_size}};
  // readv fills `buffer` before `more`: with sizes 4 and 100 and 10 bytes pending, they get 4 and
  // 6 bytes and the result is 10.
  const int count = more_size > 0 ? 2 : 1;
  for (;;) {
    if (closed_.load(std::memory_order_relaxed)) return Error::New(std::string(kClosedText));
    const ssize_t n = ::readv(fd_.get(), vec, count);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      if (closed_.load()) return Error::New(std::string(kClosedText));
      return EndOfStream();
    }
    if (errno == EINTR) continue;
    const int err = errno;
    if (closed_.load()) return Error::New(std::string(kClosedText));
    return OpError("read", err);
  }
}

Result<size_t> FdConn::WriteSome(std::span<const IoSlice> slices, std::chrono::milliseconds wait) {
  iovec vec[8];
  size_t count = 0;
  for (const IoSlice& s : slices) {
    if (s.size == 0) continue;
    // Pieces past the eighth non-empty one are left for a later call, as only a prefix is
    // promised.
    if (count == std::size(vec)) break;
    vec[count++] = iovec{const_cast<char*>(s.data), s.size};
  }
  if (count == 0) return size_t{0};
  // A blocking send with a send time-out: the kernel wakes the writer as soon as half of the send
  // buffer is free, which keeps bulk transfers flowing better than waiting in poll.
  if (wait.count() <= 0) wait = std::chrono::milliseconds(1);
  // A zero SO_SNDTIMEO means no limit, hence the minimum of 1 ms. send_timeout_ starts at 0, so
  // the first write sets the option and later ones do so only when the wait changes.
  if (wait != send_timeout_) {
    timeval tv{static_cast<time_t>(wait.count() / 1000),
               static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    send_timeout_ = wait;
  }
  msghdr msg{};
  msg.msg_iov = vec;
  msg.msg_iovlen = count;
  for (;;) {
    if (closed_.load(std::memory_order_relaxed)) return Error::New(std::string(kClosedText));
    const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // The socket is in blocking mode, so EAGAIN means the send time-out passed with nothing taken.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    const int err = errno;
    if (closed_.load()) return Error::New(std::string(kClosedText));
    return OpError("write", err);
  }
}

Result<std::pair<std::unique_ptr<FdConn>, std::unique_ptr<FdConn>>> SocketPairConns() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return OpError("socketpair", errno);
  return std::make_pair(std::make_unique<FdConn>(fds[0]), std::make_unique<FdConn>(fds[1]));
}

}  // namespace whk
