// The event-operation contract on the host link: EventPluginRPCServer serves the operations of
// an EventPlugin as the RPC service "Plugin"; EventPluginRPCClient is the host's counterpart,
// calling that service through an RpcClient; EventPluginAdapter makes either for a stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "eventplugin/event_plugin.h"
#include "eventplugin/event_plugin_records.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_service.h"

namespace whk {

// The name under which the operations are served on a paired broker stream.
inline constexpr std::string_view kPluginServiceName = "Plugin";

// The six methods of the "Plugin" service. Each calls the Impl operation of the same name;
// the reply is the byte sequence it returned, or the call fails with its error text. Safe
// for concurrent calls as far as Impl is.
class EventPluginRPCServer {
 public:
  explicit EventPluginRPCServer(std::shared_ptr<EventPlugin> impl) : Impl(std::move(impl)) {}

  Error PreEventoMySql(const EventPluginArgs& args, std::vector<uint8_t>* reply);
  Error PostEventoMySql(const EventPluginArgs& args, std::vector<uint8_t>* reply);
  Error PreEventoActivex(const EventPluginArgs& args, std::vector<uint8_t>* reply);
  Error PostEventoActivex(const EventPluginArgs& args, std::vector<uint8_t>* reply);
  Error SetConfigMySQL(const ConfigMYSQL& config, std::vector<uint8_t>* reply);
  Error SetConfigActivex(const std::string& config, std::vector<uint8_t>* reply);

  // The service of `server`'s six methods, to register as kPluginServiceName.
  static RpcService Service(std::shared_ptr<EventPluginRPCServer> server);

  const std::shared_ptr<EventPlugin> Impl;
};

// The host's side: each operation calls "Plugin.<operation>" with its argument, waits, and
// returns the reply's bytes or the call's error. Thread-safe (calls may overlap on the
// stream); the RpcClient is shared.
class EventPluginRPCClient final : public EventPlugin {
 public:
  explicit EventPluginRPCClient(std::shared_ptr<RpcClient> client) : client_(std::move(client)) {}

  Result<std::string> PreEventoMySql(const EventPluginArgs& args) override;
  Result<std::string> PostEventoMySql(const EventPluginArgs& args) override;
  Result<std::string> PreEventoActivex(const EventPluginArgs& args) override;
  Result<std::string> PostEventoActivex(const EventPluginArgs& args) override;
  Result<std::string> SetConfigMySQL(const ConfigMYSQL& config) override;
  Result<std::string> SetConfigActivex(const std::string& config) override;

  RpcClient& client() const { return *client_; }

 private:
  template <typename A>
  Result<std::string> Call(std::string_view operation, const A& arg);

  const std::shared_ptr<RpcClient> client_;
};

// Wraps an implementation of the contract for the plugin server. Neither operation fails.
struct EventPluginAdapter {
  std::shared_ptr<EventPlugin> Impl;

  // The service that serves Impl's operations on one broker stream (a new
  // EventPluginRPCServer each time).
  Result<RpcService> Server() const;
  // The host's side for a paired stream's client.
  Result<std::shared_ptr<EventPluginRPCClient>> Client(std::shared_ptr<RpcClient> client) const;
};

}  // namespace whk
