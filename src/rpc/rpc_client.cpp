#include "rpc/rpc_client.h"

#include <utility>

#include "base/mutex.h"
#include "rpc/rpc_errors.h"
#include "rpc/rpc_headers.h"

namespace whk {
namespace detail {

// What the client and its calls share; lives while either does. Locks: send_mu before mu
// when both are needed.
struct RpcClientCore {
  RpcClientCore(std::shared_ptr<RpcConn> c, TypeRegistry& registry)
      : conn(std::move(c)), codec(*conn, *conn, registry) {}

  // Reads one response and settles its call. Only the task holding `reading` calls it.
  void ReadOne();
  // Settles `call` with `outcome` and wakes the waiters.
  void FinishLocked(RpcCall& call, Error outcome) REQUIRES(mu) {
    if (call.done_) return;
    call.error_ = std::move(outcome);
    call.done_ = true;
    cv.NotifyAll();
  }
  // Fails every call in flight with `error` and refuses new ones.
  void EndLocked(Error error) REQUIRES(mu) {
    if (!ended) ended = std::move(error);
    for (auto& [seq, call] : pending) FinishLocked(*call, ended);
    pending.clear();
  }

  const std::shared_ptr<RpcConn> conn;
  RecordCodec codec;  // decoder: the reading task; encoder and write buffer: under send_mu

  Mutex send_mu;
  uint64_t next_seq GUARDED_BY(send_mu) = 0;
  bool write_closed GUARDED_BY(send_mu) = false;

  Mutex mu;
  CondVar cv;  // a call settled, or the reading became free
  std::unordered_map<uint64_t, std::shared_ptr<RpcCall>> pending GUARDED_BY(mu);
  Error ended GUARDED_BY(mu);
  bool reading GUARDED_BY(mu) = false;  // a task is reading responses
};

void RpcClientCore::ReadOne() {
  Response response;
  if (Error failed = codec.decoder().Decode(&response)) {
    // A header that does not decode leaves no way to tell which call it answered.
    MutexLock lock(mu);
    EndLocked(IsEndOfStream(failed) ? Error::New(std::string(kRpcClientClosed)) : failed);
    return;
  }
  std::shared_ptr<RpcCall> call;
  {
    MutexLock lock(mu);
    auto it = pending.find(response.Seq);
    if (it != pending.end()) {
      call = std::move(it->second);
      pending.erase(it);
    }
  }
  Error outcome;
  if (call == nullptr || !response.Error.empty()) {
    // The reply of an unknown call, or the placeholder of a failed one.
    outcome = codec.decoder().Skip();
    if (!outcome && call != nullptr) outcome = Error::New(response.Error);
  } else {
    outcome = codec.decoder().Decode(*call->reply_type_, call->reply_);
  }
  MutexLock lock(mu);
  if (call != nullptr) FinishLocked(*call, outcome);
  if (codec.decoder().broken()) EndLocked(codec.decoder().Skip());
}

}  // namespace detail

Error RpcCall::Wait() {
  detail::RpcClientCore& core = *core_;
  MutexLock lock(core.mu);
  while (!done_) {
    if (core.reading) {
      core.cv.Wait(core.mu);
      continue;
    }
    core.reading = true;
    lock.Unlock();
    core.ReadOne();
    lock.Lock();
    core.reading = false;
    core.cv.NotifyAll();  // another waiter may take the reading over
  }
  return error_;
}

bool RpcCall::done() const {
  MutexLock lock(core_->mu);
  return done_;
}

RpcClient::RpcClient(std::shared_ptr<RpcConn> conn, TypeRegistry& registry)
    : core_(std::make_shared<detail::RpcClientCore>(std::move(conn), registry)) {}

RpcClient::~RpcClient() { Shutdown(); }

std::shared_ptr<RpcCall> RpcClient::Start(std::string_view service_method,
                                          const LocalType& arg_type, const void* arg,
                                          const LocalType& reply_type, void* reply) {
  detail::RpcClientCore& core = *core_;
  MutexLock send_lock(core.send_mu);
  std::shared_ptr<RpcCall> call(new RpcCall(core_, core.next_seq, &reply_type, reply));
  {
    MutexLock lock(core.mu);
    if (core.ended || core.write_closed) {
      core.FinishLocked(*call, core.ended ? core.ended : Error::New(std::string(kRpcClientClosed)));
      return call;
    }
    core.pending.emplace(call->seq(), call);
  }
  ++core.next_seq;

  Request request;
  request.ServiceMethod = service_method;
  request.Seq = call->seq();
  Error failed = core.codec.encoder().Encode(request);
  if (!failed) failed = core.codec.encoder().Encode(arg_type, arg);
  if (!failed) failed = core.codec.Flush();
  if (failed) {
    // Part of the call may be on its way; nothing sent later could be read correctly.
    {
      MutexLock lock(core.mu);
      core.EndLocked(failed);
    }
    core.conn->Abort();
  }
  return call;
}

void RpcClient::Close() {
  MutexLock send_lock(core_->send_mu);
  if (core_->write_closed) return;
  core_->write_closed = true;
  core_->conn->Close();
}

void RpcClient::Shutdown() {
  {
    MutexLock lock(core_->mu);
    core_->EndLocked(Error::New(std::string(kRpcClientClosed)));
  }
  core_->conn->Abort();
}

Error RpcClient::ShutdownError() const {
  MutexLock lock(core_->mu);
  return core_->ended;
}

}  // namespace whk
