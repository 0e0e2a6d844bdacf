#include "rpc/rpc_server.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "rpc/record_codec.h"
#include "rpc/rpc_errors.h"
#include "rpc/rpc_headers.h"

namespace whk {

// The state of one served stream: its codec, the sending lock and closed flag, the count of
// calls in progress and the threads that run them. Lives on Serve's stack; Serve returns only
// after every call task has finished with it (the pool, declared last, joins its threads
// first when the state is destroyed).
class RpcServer::StreamState {
 public:
  StreamState(RpcConn& conn, const RpcServerOptions& options)
      : conn_(conn),
        log_(options.log),
        codec_(conn, conn, *options.registry),
        pool_(options.idle_thread_timeout) {}

  RecordDecoder& decoder() { return codec_.decoder(); }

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
    std::lock_guard lock(send_mu_);
    if (Error failed = codec_.encoder().Encode(response)) {
      return EncodingFailedLocked(kRpcHeaderEncodeLine, failed);
    }
    if (Error failed = codec_.encoder().Encode(*type, reply)) {
      return EncodingFailedLocked(kRpcReplyEncodeLine, failed);
    }
    codec_.Flush().IgnoreError();
  }

  // Runs `call` as a call task counted as in progress until it has sent its response.
  void StartCall(std::function<void()> call) {
    {
      std::lock_guard lock(count_mu_);
      ++in_progress_;
    }
    pool_.Run([this, call = std::move(call)] {
      call();
      std::lock_guard lock(count_mu_);
      if (--in_progress_ == 0) idle_cv_.notify_all();
    });
  }

  void WaitForCalls() {
    std::unique_lock lock(count_mu_);
    idle_cv_.wait(lock, [&] { return in_progress_ == 0; });
  }

  void Close() {
    std::lock_guard lock(send_mu_);
    CloseLocked();
  }

 private:
  void EncodingFailedLocked(std::string_view line, const Error& failure) {
    if (codec_.Flush()) return;
    if (log_) log_(std::string(line) + failure.text());
    CloseLocked();
  }

  void CloseLocked() {
    if (closed_) return;
    closed_ = true;
    conn_.Close();
  }

  RpcConn& conn_;
  const RpcLogFn& log_;
  RecordCodec codec_;  // decoder: reading task only; encoder and buffer: under send_mu_
  std::mutex send_mu_;
  bool closed_ = false;  // under send_mu_
  std::mutex count_mu_;
  std::condition_variable idle_cv_;
  int in_progress_ = 0;  // under count_mu_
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

namespace {

// One call between reading its argument and sending its response.
struct Call {
  Request request;
  const RpcMethod* method;
  OwnedValue arg;
  OwnedValue reply;
};

}  // namespace

void RpcServer::Serve(RpcConn& conn) const {
  StreamState stream(conn, options_);
  for (;;) {
    auto call = std::make_shared<Call>(Call{{}, nullptr, {nullptr, nullptr}, {nullptr, nullptr}});
    // The end of the stream, or a header that does not decode, ends the reading.
    if (stream.decoder().Decode(&call->request)) break;

    Result<const RpcMethod*> method = Lookup(call->request.ServiceMethod);
    if (!method.ok()) {
      stream.decoder().Skip().IgnoreError();  // the argument, whatever it was
      stream.SendResponse(call->request, method.error(), TypeOf<EmptyRecord>(), nullptr);
      continue;
    }
    call->method = *method;
    call->arg = call->method->arg_type->New();
    if (Error failed = stream.decoder().Decode(*call->method->arg_type, call->arg.get())) {
      stream.SendResponse(call->request, failed, TypeOf<EmptyRecord>(), nullptr);
      continue;
    }
    call->reply = call->method->reply_type->New();
    stream.StartCall([&stream, call] {
      Error error = call->method->call(call->arg.get(), call->reply.get());
      stream.SendResponse(call->request, error, *call->method->reply_type, call->reply.get());
    });
  }
  stream.WaitForCalls();
  stream.Close();
}

}  // namespace whk
