// Helpers for the RPC tests: a server serving one end of a socket pair in a task of its own,
// with the test playing the caller on the other end, byte by byte.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "rpc/rpc_conn.h"
#include "rpc/rpc_server.h"
#include "support/raw_peer.h"

namespace whk::testing {

// A one-shot gate: tasks Wait until the test Opens it.
class Gate {
 public:
  void Open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  void Wait() {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&] { return open_; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ = false;
};

// Collects logger lines.
class LineLog {
 public:
  RpcLogFn Sink() {
    return [this](std::string_view line) {
      MutexLock lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() {
    MutexLock lock(mu_);
    return lines_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_;
};

// Two connected sockets.
inline std::pair<int, int> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {-1, -1};
  return {fds[0], fds[1]};
}

// `server` serves one end of a socket pair in a task of its own; the test holds the other
// end as `host`. The destructor closes the host end and waits for the serving to end.
class ServedStream {
 public:
  explicit ServedStream(const RpcServer& server) {
    auto [a, b] = SocketPair();
    conn_ = std::make_unique<FdRpcConn>(a);
    host = std::make_unique<RawPeer>(UniqueFd(b));
    serving_ = std::thread([this, &server] {
      server.Serve(*conn_);
      MutexLock lock(mu_);
      served_ = true;
      cv_.NotifyAll();
    });
  }
  ~ServedStream() {
    host->Close();
    serving_.join();
  }

  // True when Serve returned within `timeout`.
  bool WaitServed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    MutexLock lock(mu_);
    return cv_.WaitFor(mu_, timeout, [&] { return served_; });
  }

  // Everything the server sends until it closes its side, or nullopt after `timeout`.
  std::optional<std::string> ReadToEnd(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{host->fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(host->fd(), buf, sizeof buf);
      if (n == 0) return out;
      if (n < 0) return std::nullopt;
      out.append(buf, static_cast<size_t>(n));
    }
  }

  std::unique_ptr<RawPeer> host;

 private:
  std::unique_ptr<FdRpcConn> conn_;
  std::thread serving_;
  Mutex mu_;
  CondVar cv_;
  bool served_ = false;
};

}  // namespace whk::testing
