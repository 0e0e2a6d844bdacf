// Serving host connections: one task per accepted connection (the multiplexed session, its
// three first streams and the two copy tasks), and the set of those tasks.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "mux/session.h"
#include "pluginserver/serving.h"
#include "transport/byte_conn.h"

namespace whk {

// Serves one connection on the calling task until its session ends: creates the accepting
// session, accepts the control, standard-output and standard-error streams, starts the copy
// tasks, serves the control stream, then waits for the session's end and stops the copy tasks.
// `on_session` is called with the session as soon as it exists (so that it can be ended from
// outside).
void ServeHostConnection(std::unique_ptr<ByteConn> conn, ServingState& state,
                         const std::function<void(std::shared_ptr<MuxSession>)>& on_session);

// The tasks of all live connections. Start and CloseAll may be called from different tasks.
class HostConnections {
 public:
  explicit HostConnections(ServingState& state) : state_(state) {}
  ~HostConnections() { CloseAll(); }
  HostConnections(const HostConnections&) = delete;
  HostConnections& operator=(const HostConnections&) = delete;

  // Starts a task serving `conn`. Tasks that have finished are joined here.
  void Start(std::unique_ptr<ByteConn> conn) EXCLUDES(mu_);
  // Ends every session and waits for every task. Connections started later are closed at once.
  void CloseAll() EXCLUDES(mu_);

 private:
  // `task` is set once by Start; `session` and `finished` are read and written under the
  // HostConnections' mu_ (an annotation cannot name the outer object's lock).
  struct Entry {
    std::thread task;
    std::shared_ptr<MuxSession> session;
    bool finished = false;
  };
  // Joins the tasks that have finished, releasing mu_ while it waits for them.
  void JoinFinished() REQUIRES(mu_);

  ServingState& state_;
  Mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace whk
