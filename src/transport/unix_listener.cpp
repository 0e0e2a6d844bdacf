/*
 * Picks a socket path, listens on it and turns accepted descriptors into connections.
 * ReserveSocketPath finds a free name and leaves no file there, so that bind in Listen can create
 * the socket itself. Accept wraps each descriptor in a TlsConn when tls_ is set and in an FdConn
 * otherwise. Close sets closed_ before it shuts the socket down, and Accept reads that flag to
 * tell a closed listener from a failed call.
 */
#include "transport/unix_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "base/system_error.h"
#include "transport/tls_conn.h"

namespace whk {

// Works on the text alone and never looks at the file system, so symbolic links are not resolved.
// "/a//b/../c/" becomes "/a/c", "a/.." becomes "." and an empty path also becomes ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view part = path.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the element before it. At the root it is dropped ("/../a" gives "/a"),
      // while leading ones in a relative path stay ("../../x" is unchanged).
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out;
}

Result<std::string> ReserveSocketPath(std::string_view dir) {
  std::random_device seed;
  std::mt19937 rng(seed());
  std::string path;
  for (int attempt = 0; attempt < kSocketNameTries; ++attempt) {
    path = CleanPath(std::string(dir) + "/plugin" + std::to_string(static_cast<uint32_t>(rng())));
    // O_EXCL makes the check and the creation one step: a name that exists fails with EEXIST, and
    // the loop draws another number. Other errors, such as a missing directory, end the search at
    // once.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) {
      fd.reset();
      if (::unlink(path.c_str()) != 0) return Error::New(PathErrorText("remove", path, errno));
      return path;
    }
    if (errno != EEXIST) return Error::New(PathErrorText("open", path, errno));
  }
  return Error::New("createtemp " + CleanPath(std::string(dir) + "/plugin") +
                    "*: file already exists");
}

Result<std::unique_ptr<UnixListener>> UnixListener::Listen(const std::string& path,
                                                           std::shared_ptr<TlsContext> tls) {
  auto fail = [&](std::string_view op, int err) {
    return Error::New("listen unix " + path + ": " + std::string(op) + ": " + SystemErrorText(err));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for the terminating zero, which the zeroed addr supplies.
  if (path.size() >= sizeof(addr.sun_path)) return fail("bind", EINVAL);
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket", errno);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The file is not removed here: after a failed bind, whatever is at `path` was not made by
    // this call.
    return fail("bind", errno);
  }
  // Nobody can connect before listen, so restricting the file here leaves no window.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    IgnoreResult(::unlink(path.c_str()));
    return fail("listen", err);
  }
  return std::unique_ptr<UnixListener>(new UnixListener(std::move(fd), path, std::move(tls)));
}

UnixListener::~UnixListener() { Close(); }

void UnixListener::Close() {
  // Only the first call goes on, so a later one, such as the destructor's, cannot remove a file
  // created at the same path since.
  if (closed_.exchange(true)) return;
  IgnoreResult(::shutdown(fd_.get(), SHUT_RDWR));  // wakes a waiting accept
  IgnoreResult(::unlink(path_.c_str()));
}

Result<std::unique_ptr<ByteConn>> UnixListener::Accept() {
  for (;;) {
    if (closed_.load()) return Error::New("accept unix " + path_ + ": listener closed");
    UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd) {
      // A connection that raced with Close is dropped: `fd` closes it on leaving the scope, and
      // the next round reports the closed listener.
      if (closed_.load()) continue;
      if (tls_) {
        // release() hands the descriptor to the connection, which closes it from then on. The
        // peer's address stays empty.
        return std::unique_ptr<ByteConn>(std::make_unique<TlsConn>(fd.release(), tls_, path_, ""));
      }
      return std::unique_ptr<ByteConn>(std::make_unique<FdConn>(fd.release(), path_, ""));
    }
    const int err = errno;
    // ECONNABORTED concerns one client that gave up before it was accepted, so the listener
    // carries on.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (closed_.load()) return Error::New("accept unix " + path_ + ": listener closed");
    return Error::New("accept unix " + path_ + ": " + SystemErrorText(err));
  }
}

}  // namespace whk
