// ByteConn: the byte-stream connection under a multiplexed session (a plain socket, or a TLS
// layer on one), and FdConn, the plain socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/end_of_stream.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace whk {

// A piece of bytes to write.
struct IoSlice {
  const char* data;
  size_t size;
};

// One connection. Read may run in one thread while WriteSome runs in another; each of the two
// is used by one thread at a time. Close may be called from any thread at any time.
class ByteConn {
 public:
  virtual ~ByteConn() = default;

  // Reads between 1 and `size` bytes, waiting for them. Fails with EndOfStream() at the end of
  // the stream, and with a text containing "closed" after Close.
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;

  // Reads between 1 and `size` + `more_size` bytes, waiting for them: first into `buffer`,
  // and once that is full into `more`. The errors of Read. Lets a reader that needs `size`
  // bytes take whatever follows them in the same call; by default only `buffer` is filled.
  virtual Result<size_t> ReadWithMore(char* buffer, size_t size, char* more, size_t more_size) {
    (void)more;
    (void)more_size;
    return Read(buffer, size);
  }

  // Writes a prefix of the slices' bytes (taken in order), waiting at most `wait` for the
  // connection to take any. Returns the count written: 0 when the wait ran out.
  virtual Result<size_t> WriteSome(std::span<const IoSlice> slices,
                                   std::chrono::milliseconds wait) = 0;

  // Ends the connection: blocked and later Read and WriteSome calls return at once. Idempotent.
  // The descriptor itself is released by the destructor, so no other thread can see it reused.
  virtual void Close() = 0;

  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;

  // A descriptor that polls readable exactly when Read has bytes (or the end) to return
  // without waiting, or -1 when the connection keeps bytes of its own (as a TLS layer does).
  virtual int PollFd() const { return -1; }
};

// Writes all `size` bytes, waiting as long as it takes.
[[nodiscard]] Error WriteFull(ByteConn& conn, const char* data, size_t size);

// A stream socket (Unix-domain or other) owned by this object, in blocking mode. Reads block in
// the kernel; writes block for at most their wait (a send time-out on the socket). Writes never
// raise SIGPIPE.
class FdConn final : public ByteConn {
 public:
  // Takes ownership of `fd`. The addresses are only reported, never used.
  explicit FdConn(int fd, std::string local_address = "", std::string remote_address = "");
  ~FdConn() override;
  FdConn(const FdConn&) = delete;
  FdConn& operator=(const FdConn&) = delete;

  Result<size_t> Read(char* buffer, size_t size) override;
  Result<size_t> ReadWithMore(char* buffer, size_t size, char* more, size_t more_size) override;
  Result<size_t> WriteSome(std::span<const IoSlice> slices,
                           std::chrono::milliseconds wait) override;
  void Close() override;
  std::string LocalAddress() const override { return local_address_; }
  std::string RemoteAddress() const override { return remote_address_; }
  int PollFd() const override { return fd_.get(); }

  int fd() const { return fd_.get(); }

 private:
  const UniqueFd fd_;  // open until destruction: Close only shuts the socket down
  const std::string local_address_;
  const std::string remote_address_;
  std::atomic<bool> closed_{false};
  std::chrono::milliseconds send_timeout_{0};  // used by the one writing thread
};

// Two connected Unix-domain stream sockets.
[[nodiscard]] Result<std::pair<std::unique_ptr<FdConn>, std::unique_ptr<FdConn>>> SocketPairConns();

}  // namespace whk
