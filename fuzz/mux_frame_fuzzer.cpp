// Plays an arbitrary byte stream as the opening side of a multiplexed connection against an
// accepting session: the session's frame reader decodes and applies every frame (stream
// opening, data, window updates, pings, go-away, resets) while a task accepts the streams it
// opens and reads each one to its end. The session must end cleanly when the bytes run out:
// no crash, no hang, no leak.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mux/config.h"
#include "mux/session.h"
#include "mux/stream.h"
#include "transport/byte_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace whk;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  MuxConfig config;
  config.enable_keepalive = false;
  config.accept_backlog = 8;
  config.log_output = [](std::string_view) {};
  Result<std::unique_ptr<MuxSession>> started =
      MuxSession::Accepting(std::make_unique<FdConn>(fds[0]), config);
  if (!started.ok()) std::abort();
  MuxSession& session = *started.value();

  // What the session writes back (acknowledgements, window updates, pongs) is drained.
  std::thread drain([peer = fds[1]] {
    char buf[4096];
    while (::read(peer, buf, sizeof buf) > 0) {
    }
  });
  std::thread acceptor([&session] {
    for (;;) {
      Result<std::shared_ptr<MuxStream>> stream = session.AcceptStream();
      if (!stream.ok()) return;
      char buf[4096];
      for (;;) {
        IoResult r = stream.value()->Read(buf, sizeof buf);
        if (r.error) break;
      }
      (void)stream.value()->Close();
    }
  });

  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fds[1], data + done, size - done);
    if (n <= 0) break;  // the session closed the connection (a protocol error)
    done += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  session.Wait();
  acceptor.join();
  started.value().reset();  // closes the session's end, which ends the drain
  drain.join();
  ::close(fds[1]);
  return 0;
}
