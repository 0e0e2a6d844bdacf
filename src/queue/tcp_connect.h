// TCP connect with a time limit, reporting failures in the network layer's own words.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace whk {

// An open, connected, non-blocking TCP socket; closed on destruction unless released.
class TcpSocket {
 public:
  explicit TcpSocket(int fd = -1) : fd_(fd) {}
  ~TcpSocket();
  TcpSocket(TcpSocket&& other) noexcept : fd_(other.Release()) {}
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  int fd() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Resolves host and connects to the first address that accepts, all within `timeout`: the
// name lookup counts against it too.
// Errors read "connect tcp <host:port>: <reason>", e.g. "connection refused",
// "lookup failed: <resolver text>", "i/o timeout".
Result<TcpSocket> ConnectTcp(std::string_view host, int port, std::chrono::milliseconds timeout);

}  // namespace whk
