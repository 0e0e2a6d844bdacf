#include "rpc/rpc_client.h"

#include <utility>

#include "rpc/rpc_errors.h"
#include "rpc/rpc_headers.h"

namespace whk {

Error RpcCall::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
  return error_;
}

bool RpcCall::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

void RpcCall::Finish(Error error) {
  std::lock_guard lock(mu_);
  if (done_) return;
  done_ = true;
  error_ = std::move(error);
  cv_.notify_all();
}

RpcClient::RpcClient(std::shared_ptr<RpcConn> conn, TypeRegistry& registry)
    : conn_(std::move(conn)), codec_(*conn_, *conn_, registry) {
  reader_ = std::thread(&RpcClient::ReadLoop, this);
}

RpcClient::~RpcClient() {
  Shutdown();
  reader_.join();
}

std::shared_ptr<RpcCall> RpcClient::Start(std::string_view service_method,
                                          const LocalType& arg_type, const void* arg,
                                          const LocalType& reply_type, void* reply) {
  std::lock_guard send_lock(send_mu_);
  std::shared_ptr<RpcCall> call(new RpcCall(next_seq_, &reply_type, reply));
  {
    std::lock_guard lock(mu_);
    if (ended_ || write_closed_) {
      call->Finish(ended_ ? ended_ : Error::New(std::string(kRpcClientClosed)));
      return call;
    }
    pending_.emplace(call->seq(), call);
  }
  ++next_seq_;

  Request request;
  request.ServiceMethod = service_method;
  request.Seq = call->seq();
  Error failed = codec_.encoder().Encode(request);
  if (!failed) failed = codec_.encoder().Encode(arg_type, arg);
  if (!failed) failed = codec_.Flush();
  if (failed) {
    // Part of the call may be on its way; nothing sent later could be read correctly.
    std::lock_guard lock(mu_);
    EndLocked(failed);
    conn_->Abort();
  }
  return call;
}

void RpcClient::Close() {
  std::lock_guard send_lock(send_mu_);
  if (write_closed_) return;
  write_closed_ = true;
  conn_->Close();
}

void RpcClient::Shutdown() {
  {
    std::lock_guard lock(mu_);
    EndLocked(Error::New(std::string(kRpcClientClosed)));
  }
  conn_->Abort();
}

Error RpcClient::ShutdownError() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void RpcClient::EndLocked(Error error) {
  if (!ended_) ended_ = std::move(error);
  for (auto& [seq, call] : pending_) call->Finish(ended_);
  pending_.clear();
}

void RpcClient::ReadLoop() {
  for (;;) {
    Response response;
    if (Error failed = codec_.decoder().Decode(&response)) {
      // A header that does not decode leaves no way to tell which call it answered.
      std::lock_guard lock(mu_);
      EndLocked(IsEndOfStream(failed) ? Error::New(std::string(kRpcClientClosed)) : failed);
      return;
    }
    std::shared_ptr<RpcCall> call;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(response.Seq);
      if (it != pending_.end()) {
        call = std::move(it->second);
        pending_.erase(it);
      }
    }
    Error outcome;
    if (call == nullptr || !response.Error.empty()) {
      // The reply of an unknown call, or the placeholder of a failed one.
      outcome = codec_.decoder().Skip();
      if (!outcome && call != nullptr) outcome = Error::New(response.Error);
    } else {
      outcome = codec_.decoder().Decode(*call->reply_type_, call->reply_);
    }
    if (call != nullptr) call->Finish(outcome);
    if (codec_.decoder().broken()) {
      std::lock_guard lock(mu_);
      EndLocked(codec_.decoder().Skip());
      return;
    }
  }
}

}  // namespace whk
