// The plugin's Unix-domain socket: its path in the temporary directory and the listener that
// hands out host connections (plain, or TLS when a context is given).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"
#include "transport/auto_tls.h"
#include "transport/byte_conn.h"

namespace whk {

inline constexpr int kSocketNameTries = 10000;

// `path` cleaned lexically: repeated and trailing slashes, "." and ".." elements removed.
std::string CleanPath(std::string_view path);

// Reserves a fresh name "<dir>/plugin<random 32-bit number>" by creating the file exclusively
// (mode 0600, a new number while the name is taken, at most 10000 tries), then closes and
// removes it. Errors read "open PATH: reason".
[[nodiscard]] Result<std::string> ReserveSocketPath(std::string_view dir);

// Listens on `path`. The socket file is owner-only (0600) before the first connection can
// arrive, so only the user that launched the plugin can connect. Accept and Close may be called
// from different threads.
class UnixListener {
 public:
  [[nodiscard]] static Result<std::unique_ptr<UnixListener>> Listen(
      const std::string& path, std::shared_ptr<TlsContext> tls);
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Wraps every later connection in TLS with `tls`. Only before the first Accept.
  void SetTls(std::shared_ptr<TlsContext> tls) { tls_ = std::move(tls); }

  // Waits for the next connection. After Close fails with a text that names the closed listener.
  [[nodiscard]] Result<std::unique_ptr<ByteConn>> Accept();
  // Stops accepting (a waiting Accept returns) and removes the socket file. Idempotent.
  void Close();
  bool closed() const { return closed_.load(); }
  const std::string& path() const { return path_; }

 private:
  UnixListener(UniqueFd fd, std::string path, std::shared_ptr<TlsContext> tls)
      : fd_(std::move(fd)), path_(std::move(path)), tls_(std::move(tls)) {}

  const UniqueFd fd_;
  const std::string path_;
  std::shared_ptr<TlsContext> tls_;
  std::atomic<bool> closed_{false};
};

}  // namespace whk
