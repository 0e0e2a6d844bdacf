#include "rpc/rpc_server.h"

#include <memory>
#include <utility>

#include "base/mutex.h"
#include "rpc/record_codec.h"
#include "rpc/rpc_errors.h"
#include "rpc/rpc_headers.h"

namespace whk {

// The state of one served stream: its codec, the sending lock and closed flag, the count of
// calls in progress and the tasks that read and run them. Lives on Serve's stack; Serve
// returns only after the reading has ended and every call has sent its response (the pool,
// declared last, joins its threads first when the state is destroyed).
class RpcServer::StreamState {
 public:
  StreamState(RpcConn& conn, const RpcServerOptions& options)
      : conn_(conn),
        log_(options.log),
        codec_(conn, conn, *options.registry),
        pool_(options.idle_thread_timeout) {}

  // Sends one call's response header and reply (the empty record when `error` is set), whole,
  // with one flush. Write failures are not reported: the reading task sees the stream's end.
  void SendResponse(const Request& request, const Error& error, const LocalType& reply_type,
                    const void* reply) {
    static const EmptyRecord kEmpty;
    Response response;
    response.ServiceMethod = request.ServiceMethod;
    response.Seq = request.Seq;
    const LocalType* type = &reply_type;
    if (error) {
      response.Error = error.text();
      type = &TypeOf<EmptyRecord>();
      reply = &kEmpty;
    }
    MutexLock lock(send_mu_);
    if (Error failed = codec_.encoder().Encode(response)) {
      return EncodingFailedLocked(kRpcHeaderEncodeLine, failed);
    }
    if (Error failed = codec_.encoder().Encode(*type, reply)) {
      return EncodingFailedLocked(kRpcReplyEncodeLine, failed);
    }
    codec_.Flush().IgnoreError();
  }

  // Reads requests until a complete call has been read, then hands the reading on to another
  // task and runs that call on this one: each call has a task of its own, and the reading
  // never waits for a call, yet no call waits for a hand-over before it starts. A call of a
  // method that returns at once is run here and the reading goes on after it, without a
  // hand-over. Ends the reading at the end of the stream or at a request header that does not
  // decode.
  void Read(const RpcServer& server) {
    for (;;) {
      Request request;
      if (decoder().Decode(&request)) break;

      Result<const RpcMethod*> found = server.Lookup(request.ServiceMethod);
      if (!found.ok()) {
        decoder().Skip().IgnoreError();  // the argument, whatever it was
        SendResponse(request, found.error(), TypeOf<EmptyRecord>(), nullptr);
        continue;
      }
      const RpcMethod& method = **found;
      OwnedValue arg = method.arg_type->New();
      if (Error failed = decoder().Decode(*method.arg_type, arg.get())) {
        SendResponse(request, failed, TypeOf<EmptyRecord>(), nullptr);
        continue;
      }
      OwnedValue reply = method.reply_type->New();

      {
        MutexLock lock(count_mu_);
        ++in_progress_;
      }
      // Should no task be available (the system refuses threads), this task runs the call and
      // then reads on: late replies rather than a failed process.
      const bool handed_over =
          method.timing == RpcCallTiming::kMayWait && pool_.Run([this, &server] { Read(server); });

      Error error = method.call(arg.get(), reply.get());
      SendResponse(request, error, *method.reply_type, reply.get());
      arg.reset();
      reply.reset();
      {
        MutexLock lock(count_mu_);
        --in_progress_;
        NotifyIfEndedLocked();
      }
      if (handed_over) return;
    }
    MutexLock lock(count_mu_);
    reading_ended_ = true;
    NotifyIfEndedLocked();
  }

  // Waits until the reading has ended and every call in progress has sent its response.
  void WaitForEnd() EXCLUDES(count_mu_) {
    MutexLock lock(count_mu_);
    while (!reading_ended_ || in_progress_ != 0) end_cv_.Wait(count_mu_);
  }

  void Close() EXCLUDES(send_mu_) {
    MutexLock lock(send_mu_);
    CloseLocked();
  }

 private:
  // Wakes Serve once there is nothing left to wait for (and only then, so that a call's end
  // costs no wake-up of a task that would only sleep again).
  void NotifyIfEndedLocked() REQUIRES(count_mu_) {
    if (reading_ended_ && in_progress_ == 0) end_cv_.NotifyAll();
  }

  // Used by the task that holds the reading; the hand-over orders its uses.
  RecordDecoder& decoder() { return codec_.decoder(); }

  void EncodingFailedLocked(std::string_view line, const Error& failure) REQUIRES(send_mu_) {
    if (codec_.Flush()) return;
    if (log_) log_(std::string(line) + failure.text());
    CloseLocked();
  }

  void CloseLocked() REQUIRES(send_mu_) {
    if (closed_) return;
    closed_ = true;
    conn_.Close();
  }

  RpcConn& conn_;
  const RpcLogFn& log_;
  RecordCodec codec_;  // decoder: reading task only; encoder and buffer: under send_mu_
  Mutex send_mu_;
  bool closed_ GUARDED_BY(send_mu_) = false;
  Mutex count_mu_;
  CondVar end_cv_;
  int in_progress_ GUARDED_BY(count_mu_) = 0;
  bool reading_ended_ GUARDED_BY(count_mu_) = false;
  TaskPool pool_;
};

RpcServer::RpcServer(RpcServerOptions options) : options_(std::move(options)) {}

Error RpcServer::Register(RpcService service, std::string name) {
  if (services_.count(name) != 0) return RpcError(kRpcServiceDefinedPrefix, name);
  if (service.empty()) {
    Error error = RpcError(kRpcNoMethodsPrefix, name);
    if (options_.log) options_.log(error.text());
    return error;
  }
  services_.emplace(std::move(name), std::move(service));
  return Error();
}

Result<const RpcMethod*> RpcServer::Lookup(const std::string& service_method) const {
  const size_t dot = service_method.rfind('.');
  if (dot == std::string::npos) return RpcError(kRpcIllFormedPrefix, service_method);
  auto service = services_.find(std::string_view(service_method).substr(0, dot));
  if (service == services_.end()) return RpcError(kRpcNoServicePrefix, service_method);
  const RpcMethod* method = service->second.Find(std::string_view(service_method).substr(dot + 1));
  if (method == nullptr) return RpcError(kRpcNoMethodPrefix, service_method);
  return method;
}

void RpcServer::Serve(RpcConn& conn) const {
  StreamState stream(conn, options_);
  stream.Read(*this);
  stream.WaitForEnd();
  stream.Close();
}

}  // namespace whk
