// Helpers shared by the multiplexer's tests: captured diagnostic lines and session set-ups on
// socket pairs.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "mux/session.h"
#include "support/raw_peer.h"

namespace whk::testing {

// Collects a session's diagnostic lines.
class LogCapture {
 public:
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      MutexLock lock(mu_);
      lines_.emplace_back(line);
      cv_.NotifyAll();
    };
  }
  std::vector<std::string> Lines() const {
    MutexLock lock(mu_);
    return lines_;
  }
  // Waits until a line ending in `suffix` (plus the line feed) has been logged.
  bool WaitFor(const std::string& suffix,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    MutexLock lock(mu_);
    return cv_.WaitFor(mu_, timeout, [&] { return FindLocked(suffix); });
  }
  bool Has(const std::string& suffix) const {
    MutexLock lock(mu_);
    return FindLocked(suffix);
  }

 private:
  bool FindLocked(const std::string& suffix) const {
    const std::string with_lf = suffix + "\n";
    for (const std::string& line : lines_) {
      if (line.size() >= with_lf.size() &&
          line.compare(line.size() - with_lf.size(), with_lf.size(), with_lf) == 0)
        return true;
    }
    return false;
  }
  mutable Mutex mu_;
  CondVar cv_;
  std::vector<std::string> lines_;
};

// Short limits so that time-outs show within milliseconds; keep-alive off unless asked.
inline MuxConfig TestConfig(LogCapture& log) {
  MuxConfig config;
  config.enable_keepalive = false;
  config.log_output = log.Sink();
  return config;
}

// An accepting session of ours facing a raw peer.
struct AcceptingWithRawPeer {
  explicit AcceptingWithRawPeer(std::function<void(MuxConfig&)> adjust = nullptr) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    MuxConfig config = TestConfig(log);
    if (adjust) adjust(config);
    auto created = MuxSession::Accepting(std::make_unique<FdConn>(fds[0]), config);
    if (!created.ok()) std::abort();
    session = std::move(created.value());
    peer = std::make_unique<RawPeer>(UniqueFd(fds[1]));
  }
  LogCapture log;
  std::unique_ptr<MuxSession> session;
  std::unique_ptr<RawPeer> peer;
};

// Both sides ours.
struct SessionPair {
  explicit SessionPair(std::function<void(MuxConfig&)> adjust = nullptr) {
    auto conns = SocketPairConns();
    if (!conns.ok()) std::abort();
    MuxConfig server_config = TestConfig(server_log);
    MuxConfig client_config = TestConfig(client_log);
    if (adjust) {
      adjust(server_config);
      adjust(client_config);
    }
    auto s = MuxSession::Accepting(std::move(conns->first), server_config);
    auto c = MuxSession::Opening(std::move(conns->second), client_config);
    if (!s.ok() || !c.ok()) std::abort();
    server = std::move(s.value());
    client = std::move(c.value());
  }
  // Opens a stream on the client and accepts it on the server.
  std::pair<std::shared_ptr<MuxStream>, std::shared_ptr<MuxStream>> Connect() {
    auto opened = client->OpenStream();
    auto accepted = server->AcceptStream();
    if (!opened.ok() || !accepted.ok()) return {};
    return {opened.value(), accepted.value()};
  }
  LogCapture server_log;
  LogCapture client_log;
  std::unique_ptr<MuxSession> server;
  std::unique_ptr<MuxSession> client;
};

// Reads exactly `size` bytes from a stream; stops early at an error.
inline std::string ReadStreamExact(MuxStream& stream, size_t size, size_t piece = 65536) {
  std::string out;
  std::vector<char> buf(piece);
  while (out.size() < size) {
    IoResult r = stream.Read(buf.data(), std::min(piece, size - out.size()));
    out.append(buf.data(), r.count);
    if (r.error) break;
  }
  return out;
}

// Reads until end of stream or error; returns the bytes and the final error.
inline std::pair<std::string, Error> ReadStreamAll(MuxStream& stream) {
  std::string out;
  char buf[8192];
  for (;;) {
    IoResult r = stream.Read(buf, sizeof buf);
    out.append(buf, r.count);
    if (r.error) return {out, r.error};
  }
}

}  // namespace whk::testing
