/*
 * Starts and stops the tasks that drive one multiplexed connection, and passes the remaining calls
 * on to a shared core. Both factories end in Start, which checks the configuration, builds the
 * core and launches its tasks. Close first ends the core, which makes the task bodies return, and
 * then joins them; the destructor does the same.
 */
#include "mux/session.h"

#include "mux/session_core.h"

namespace whk {

Result<std::unique_ptr<MuxSession>> MuxSession::Accepting(std::unique_ptr<ByteConn> conn,
                                                          MuxConfig config) {
  return Start(std::move(conn), std::move(config), /*opening=*/false);
}

Result<std::unique_ptr<MuxSession>> MuxSession::Opening(std::unique_ptr<ByteConn> conn,
                                                        MuxConfig config) {
  return Start(std::move(conn), std::move(config), /*opening=*/true);
}

Result<std::unique_ptr<MuxSession>> MuxSession::Start(std::unique_ptr<ByteConn> conn,
                                                      MuxConfig config, bool opening) {
  WHK_RETURN_IF_ERROR(VerifyMuxConfig(config));
  // Read here because config is moved from on the next line.
  const bool keepalive = config.enable_keepalive;
  // The core must live in a shared_ptr: it gives itself to its streams through shared_from_this().
  auto core = std::make_shared<MuxSessionCore>(std::move(conn), std::move(config), opening);
  return std::unique_ptr<MuxSession>(new MuxSession(std::move(core), keepalive));
}

MuxSession::MuxSession(std::shared_ptr<MuxSessionCore> core, bool keepalive)
    : core_(std::move(core)) {
  // A raw pointer is enough, since Close joins the tasks before core_ is released.
  MuxSessionCore* core_ptr = core_.get();
  reader_ = std::thread([core_ptr] { core_ptr->RunReader(); });
  writer_ = std::thread([core_ptr] { core_ptr->RunWriter(); });
  responder_ = std::thread([core_ptr] { core_ptr->RunPingResponder(); });
  if (keepalive) keepalive_ = std::thread([core_ptr] { core_ptr->RunKeepAlive(); });
}

MuxSession::~MuxSession() { Close(); }

void MuxSession::Close() {
  core_->Shutdown(Error());
  MutexLock lock(join_mu_);
  // A second caller waits on join_mu_ and then finds nothing joinable; keepalive_ is skipped the
  // same way when it was not started.
  for (std::thread* t : {&reader_, &writer_, &keepalive_, &responder_}) {
    if (t->joinable()) t->join();
  }
}

Result<std::shared_ptr<MuxStream>> MuxSession::AcceptStream() { return core_->AcceptStream(); }
Result<std::shared_ptr<MuxStream>> MuxSession::OpenStream() { return core_->OpenStream(); }
Result<std::chrono::nanoseconds> MuxSession::Ping() { return core_->Ping(); }
bool MuxSession::IsClosed() const { return core_->IsShutdown(); }
Error MuxSession::ShutdownError() const { return core_->ShutdownError(); }
void MuxSession::Wait() const { core_->WaitShutdown(); }
bool MuxSession::WaitFor(std::chrono::milliseconds timeout) const {
  return core_->WaitShutdownFor(timeout);
}
size_t MuxSession::NumStreams() const { return core_->NumStreams(); }

}  // namespace whk
