// RpcServer: answers request/response calls on one stream. The caller sends a Request header
// and the call's argument; the server runs the named method in a task of its own and sends a
// Response header and the reply, each reply whole and in the order in which calls finish.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rpc/rpc_conn.h"
#include "rpc/rpc_service.h"
#include "rpc/task_pool.h"
#include "rpc/type_registry.h"

namespace whk {

// Receives each line for the line logger (the text without time stamp or line feed).
using RpcLogFn = std::function<void(std::string_view text)>;

struct RpcServerOptions {
  // Where the server's logger lines go; none are written when empty.
  RpcLogFn log;
  // How long a call task's thread waits idle for another call before it ends.
  std::chrono::milliseconds idle_thread_timeout = kTaskPoolIdleTimeout;
  TypeRegistry* registry = &TypeRegistry::Global();
};

// Services are registered before serving starts and only read afterwards. Serve may run on
// several streams at once; each served stream has its own codec, sending lock and call tasks.
// The services' receivers must allow concurrent calls.
class RpcServer {
 public:
  explicit RpcServer(RpcServerOptions options = {});
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Adds `service` under `name`. Fails with "rpc: service already defined: NAME" when the
  // name is taken, and when the service has no callable method (also writing a logger line).
  [[nodiscard]] Error Register(RpcService service, std::string name);

  // Serves calls on `conn` until its requests end (end of stream, or a request header that
  // does not decode), waits until every call in progress has sent its reply, then closes
  // `conn`. Blocks the calling task meanwhile; `conn` must stay alive until it returns.
  void Serve(RpcConn& conn) const;

 private:
  class StreamState;

  // The method `service_method` names, or the lookup failure the caller receives.
  Result<const RpcMethod*> Lookup(const std::string& service_method) const;

  RpcServerOptions options_;
  std::map<std::string, RpcService, std::less<>> services_;
};

}  // namespace whk
