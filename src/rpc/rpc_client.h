// RpcClient: the calling side of an RPC stream. Sends a Request header and an argument per
// call, numbering calls by Seq, and matches each response to its call by Seq.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "rpc/local_type.h"
#include "rpc/record_codec.h"
#include "rpc/rpc_conn.h"
#include "rpc/type_registry.h"

namespace whk {

namespace detail {
struct RpcClientCore;
}

// One call in flight. Wait returns its outcome: none, the callee's error text, a reply that
// did not decode into the reply type, or the client's end ("rpc: client closed" or the
// failure that ended its stream). The reply target is written only before the call is done.
class RpcCall {
 public:
  uint64_t seq() const { return seq_; }
  // Waits for the outcome. While waiting, the task may read responses from the stream for
  // every call of the client (one task reads at a time), so a lone caller reads its own
  // reply without a hand-over between tasks.
  [[nodiscard]] Error Wait();
  bool done() const;

 private:
  friend struct detail::RpcClientCore;
  friend class RpcClient;
  RpcCall(std::shared_ptr<detail::RpcClientCore> core, uint64_t seq, const LocalType* reply_type,
          void* reply)
      : core_(std::move(core)), seq_(seq), reply_type_(reply_type), reply_(reply) {}

  const std::shared_ptr<detail::RpcClientCore> core_;
  const uint64_t seq_;
  const LocalType* const reply_type_;
  void* const reply_;
  bool done_ = false;  // under the core's lock
  Error error_;        // under the core's lock; set before done_
};

// Thread-safe: any number of tasks may call at once; calls are sent whole, in the order they
// take the sending lock, and may be answered in any order. Seq counts from 0. Responses are
// read by the tasks that wait for calls; a call nobody waits for is still answered when a
// later wait reads past it. So a task that starts many calls before waiting must not let
// unread replies fill the stream's flow-control window while it still sends.
class RpcClient {
 public:
  explicit RpcClient(std::shared_ptr<RpcConn> conn,
                     TypeRegistry& registry = TypeRegistry::Global());
  // Shutdown. Calls still held stay valid (done, with the client's end).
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
  // has and closes its side; replies are still read. Later calls fail.
  void Close();
  // Ends the client at once: the stream is aborted and every call not yet answered fails with
  // "rpc: client closed".
  void Shutdown();
  // The failure that ended the client, or none while it runs.
  Error ShutdownError() const;

 private:
  const std::shared_ptr<detail::RpcClientCore> core_;
};

}  // namespace whk
