// MuxSession: many ordered, flow-controlled byte streams framed over one connection, with
// keep-alive pings. The accepting side takes the streams its peer opens; the opening side opens
// them (the host's role; this process uses it for its own host tooling and tests).
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "mux/config.h"
#include "mux/stream.h"
#include "transport/byte_conn.h"

namespace whk {

class MuxSessionCore;

// Owns the session's tasks: the frame reader, the frame writer, the keep-alive task and the
// task that answers pings. All operations are safe from any thread except that the destructor
// and Close must not run on a task of this session (no callback of the session ever calls out).
// Streams handed out may outlive the session object.
class MuxSession {
 public:
  // Starts a session on `conn` (taking it over) as the accepting or the opening side. Fails when
  // `config` does not pass VerifyMuxConfig.
  [[nodiscard]] static Result<std::unique_ptr<MuxSession>> Accepting(std::unique_ptr<ByteConn> conn,
                                                                     MuxConfig config = {});
  [[nodiscard]] static Result<std::unique_ptr<MuxSession>> Opening(std::unique_ptr<ByteConn> conn,
                                                                   MuxConfig config = {});

  // Ends the session (as Close) and waits for its tasks.
  ~MuxSession();
  MuxSession(const MuxSession&) = delete;
  MuxSession& operator=(const MuxSession&) = delete;

  // Waits for the next stream the peer opens and acknowledges it. After the session has ended,
  // fails with the session's shutdown error (EndOfStream() when the peer closed the connection).
  [[nodiscard]] Result<std::shared_ptr<MuxStream>> AcceptStream();

  // Opens a stream (sends its SYN, does not wait for the ACK). Fails with "session shutdown",
  // "remote end is not accepting connections" after the peer's normal go-away, or "streams
  // exhausted"; waits without limit while too many opens are unacknowledged.
  [[nodiscard]] Result<std::shared_ptr<MuxStream>> OpenStream();

  // Sends a ping and waits for its answer; returns the round-trip time. Fails with "i/o
  // deadline reached" when no answer comes within the connection write timeout.
  [[nodiscard]] Result<std::chrono::nanoseconds> Ping();

  // Ends the session: closes the connection, waits for the tasks, and closes every stream.
  // Later calls do nothing.
  void Close();

  bool IsClosed() const;
  // The error that ended the session ("session shutdown" after Close); none while it runs.
  Error ShutdownError() const;
  // Blocks until the session has ended, for whatever reason.
  void Wait() const;
  // As Wait, for at most `timeout`; returns whether the session has ended.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  // Streams currently in the session's table.
  size_t NumStreams() const;

 private:
  MuxSession(std::shared_ptr<MuxSessionCore> core, bool keepalive);
  static Result<std::unique_ptr<MuxSession>> Start(std::unique_ptr<ByteConn> conn, MuxConfig config,
                                                   bool opening);

  std::shared_ptr<MuxSessionCore> core_;
  Mutex join_mu_;  // Close may run on several tasks at once; one of them joins
  std::thread reader_ GUARDED_BY(join_mu_);
  std::thread writer_ GUARDED_BY(join_mu_);
  std::thread keepalive_ GUARDED_BY(join_mu_);
  std::thread responder_ GUARDED_BY(join_mu_);
};

}  // namespace whk
