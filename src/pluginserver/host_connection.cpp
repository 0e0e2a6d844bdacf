/*
 * Serves host connections, each on its own thread, from session set-up to shutdown.
 * ServeHostConnection accepts the control stream and two output streams in that order, starts a
 * copy task for each output and runs the control stream on the calling thread until the session
 * ends. HostConnections keeps an entry per connection, with the entries, their sessions and the
 * closing flag guarded by mu_. Threads are joined by a later Start or by CloseAll.
 */
#include "pluginserver/host_connection.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/unique_fd.h"
#include "pluginserver/control_stream.h"
#include "pluginserver/stream_copy.h"

namespace whk {

void ServeHostConnection(std::unique_ptr<ByteConn> conn, ServingState& state,
                         const std::function<void(std::shared_ptr<MuxSession>)>& on_session) {
  auto created = MuxSession::Accepting(std::move(conn), state.mux_config);
  if (!created.ok()) {
    state.log->Print("[ERR] plugin: error accepting control connection: " + created.error().text());
    return;
  }
  std::shared_ptr<MuxSession> session = std::move(created.value());
  // Hand the session out before the first blocking accept, so that CloseAll can end a connection
  // whose host opens no stream.
  on_session(session);

  auto control = session->AcceptStream();
  if (!control.ok()) {
    session->Close();
    // A host that leaves before opening a stream is no error and is not logged.
    if (!IsEndOfStream(control.error())) {
      state.log->Print("[ERR] plugin: error accepting control connection: " +
                       control.error().text());
    }
    return;
  }
  std::shared_ptr<MuxStream> outputs[2];
  for (int i = 0; i < 2; ++i) {
    auto stream = session->AcceptStream();
    if (!stream.ok()) {
      session->Close();
      state.log->Print("[ERR] plugin: accepting stream " + std::to_string(i) + ": " +
                       stream.error().text());
      return;
    }
    // Only the order of arrival tells the streams apart: 0 is standard output, 1 is standard
    // error.
    outputs[i] = std::move(stream.value());
  }

  // Fired when the session has ended, so that the copy tasks stop before taking more bytes from
  // the pipes (which every connection shares).
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) {
    session->Close();
    state.log->Print("[ERR] plugin: accepting stream 0: eventfd failed");
    return;
  }
  std::thread copy_stdout([&] {
    CopyPipeToStream(state.stdout_reader, stop.get(), *outputs[0], "stdout", *state.log,
                     state.stdout_carry);
  });
  std::thread copy_stderr([&] {
    CopyPipeToStream(state.stderr_reader, stop.get(), *outputs[1], "stderr", *state.log,
                     state.stderr_carry);
  });

  ConnectionContext context{*session, control.value(), state};
  ServeControlStream(context);

  session->Wait();
  const uint64_t one = 1;
  while (::write(stop.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  copy_stdout.join();
  copy_stderr.join();
  // Closed only after both joins, since the copy tasks use this descriptor.
  stop.reset();
  session->Close();
}

void HostConnections::Start(std::unique_ptr<ByteConn> conn) {
  MutexLock lock(mu_);
  JoinFinished();
  if (closing_) return;  // `conn` closes here
  auto entry = std::make_shared<Entry>();
  entries_.push_back(entry);
  // The thread is stored while mu_ is held, and it needs mu_ to set `finished`, so JoinFinished
  // cannot meet a finished entry without its thread.
  entry->task = std::thread([this, entry, conn = std::move(conn)]() mutable {
    ServeHostConnection(std::move(conn), state_, [this, entry](std::shared_ptr<MuxSession> s) {
      bool close_now;
      {
        MutexLock guard(mu_);
        entry->session = s;
        close_now = closing_;
      }
      // If CloseAll ran before the session was stored, it could not close it, so the task does so
      // here, after releasing mu_.
      if (close_now) s->Close();
    });
    MutexLock guard(mu_);
    entry->finished = true;
    entry->session.reset();
  });
}

void HostConnections::JoinFinished() {
  std::vector<std::thread> done;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if ((*it)->finished) {
      done.push_back(std::move((*it)->task));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // The caller holds mu_, which is released during the joins, so guarded state may change across
  // this call; Start therefore reads closing_ afterwards.
  mu_.Unlock();
  for (std::thread& t : done) t.join();
  mu_.Lock();
}

void HostConnections::CloseAll() {
  std::vector<std::shared_ptr<MuxSession>> sessions;
  {
    MutexLock lock(mu_);
    // Set under the same lock as the scan: a session is either collected here or closed by its own
    // task.
    closing_ = true;
    for (const auto& entry : entries_) {
      if (entry->session) sessions.push_back(entry->session);
    }
  }
  for (const auto& session : sessions) session->Close();
  sessions.clear();
  std::vector<std::shared_ptr<Entry>> entries;
  {
    MutexLock lock(mu_);
    // Take the entries out and join without the lock, because each ending task needs mu_ to mark
    // itself finished.
    entries.swap(entries_);
  }
  for (const auto& entry : entries) {
    if (entry->task.joinable()) entry->task.join();
  }
}

}  // namespace whk
