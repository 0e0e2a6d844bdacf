// RpcClient: the calling side of an RPC stream. Sends a Request header and an argument per
// call, numbering calls by Seq; one reading task matches each response to its call by Seq.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/error.h"
#include "rpc/local_type.h"
#include "rpc/record_codec.h"
#include "rpc/rpc_conn.h"
#include "rpc/type_registry.h"

namespace whk {

// One call in flight. Wait returns its outcome: none, the callee's error text, a reply that
// did not decode into the reply type, or the client's end ("rpc: client closed" or the
// failure that ended its stream). The reply target is written only by the client's reading
// task and only before the call is done.
class RpcCall {
 public:
  uint64_t seq() const { return seq_; }
  [[nodiscard]] Error Wait();
  bool done() const;

 private:
  friend class RpcClient;
  RpcCall(uint64_t seq, const LocalType* reply_type, void* reply)
      : seq_(seq), reply_type_(reply_type), reply_(reply) {}
  void Finish(Error error);

  const uint64_t seq_;
  const LocalType* const reply_type_;
  void* const reply_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error error_;
};

// Thread-safe: any number of tasks may call at once; calls are sent whole, in the order they
// take the sending lock, and may be answered in any order. Seq counts from 0.
class RpcClient {
 public:
  // Starts the reading task on `conn`.
  explicit RpcClient(std::shared_ptr<RpcConn> conn,
                     TypeRegistry& registry = TypeRegistry::Global());
  // Shutdown, then waits for the reading task.
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Sends a call and returns at once. `reply` (of `reply_type`) must stay alive until the call
  // is done. A call that cannot be sent is returned already done with the failure; a failure
  // to encode or write ends the client, since the stream may hold part of the call.
  std::shared_ptr<RpcCall> Start(std::string_view service_method, const LocalType& arg_type,
                                 const void* arg, const LocalType& reply_type, void* reply);
  template <typename A, typename R>
  std::shared_ptr<RpcCall> Start(std::string_view service_method, const A& arg, R* reply) {
    return Start(service_method, TypeOf<A>(), &arg, TypeOf<R>(), reply);
  }
  // Sends a call and waits for it.
  template <typename A, typename R>
  [[nodiscard]] Error Call(std::string_view service_method, const A& arg, R* reply) {
    return Start(service_method, arg, reply)->Wait();
  }

  // Ends the client's writing: the callee sees the end of the stream, answers the calls it
  // has and closes its side; replies still arrive. Later calls fail.
  void Close();
  // Ends the client at once: the stream is aborted and every call not yet answered fails with
  // "rpc: client closed".
  void Shutdown();
  // The failure that ended the client, or none while it runs.
  Error ShutdownError() const;

 private:
  void ReadLoop();
  // Fails every call in flight with `error` and refuses new ones. Requires mu_.
  void EndLocked(Error error);

  const std::shared_ptr<RpcConn> conn_;
  RecordCodec codec_;  // decoder: reading task only; encoder and buffer: under send_mu_

  std::mutex send_mu_;         // taken before mu_ when both are needed
  uint64_t next_seq_ = 0;      // under send_mu_
  bool write_closed_ = false;  // under send_mu_

  mutable std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<RpcCall>> pending_;  // under mu_
  Error ended_;                                                     // under mu_

  std::thread reader_;
};

}  // namespace whk
