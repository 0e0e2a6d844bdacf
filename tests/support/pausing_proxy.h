// A TCP relay on 127.0.0.1 in front of one upstream port, for one client connection at a time,
// that can stop relaying: both connections then stay open and nothing more passes either way,
// as with a peer that stopped answering. The bytes pass unchanged, so it serves TLS as well.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace whk::testing {

class PausingProxy {
 public:
  explicit PausingProxy(int upstream_port)
      : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    thread_ =
        std::jthread([this, upstream_port](std::stop_token stop) { Run(stop, upstream_port); });
  }
  ~PausingProxy() {
    thread_.request_stop();
    IgnoreResult(::shutdown(listener_.get(), SHUT_RDWR));  // ends a pending accept
    thread_.join();
  }
  PausingProxy(const PausingProxy&) = delete;
  PausingProxy& operator=(const PausingProxy&) = delete;

  int port() const { return port_; }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }
  // From now on nothing passes; the connections stay open until the proxy goes.
  void Pause() { paused_ = true; }

 private:
  void Run(std::stop_token stop, int upstream_port) {
    while (!stop.stop_requested()) {
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) return;
      UniqueFd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(upstream_port));
      if (::connect(upstream.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        continue;
      }
      Relay(stop, client.get(), upstream.get());
    }
  }

  void Relay(std::stop_token stop, int client, int upstream) {
    char buffer[65536];
    while (!stop.stop_requested()) {
      if (paused_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0 || paused_) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        if (::write(fds[1 - i].fd, buffer, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> paused_{false};
  std::jthread thread_;
};

}  // namespace whk::testing
