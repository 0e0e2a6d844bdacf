/*
 * Carries the event operations over RPC in both directions. On the serving side, Service binds
 * each method name to a member function that runs the Impl operation and passes its result through
 * Reply. On the calling side, each operation goes through Call, which sends the prefixed name with
 * the argument and turns the reply bytes back into a string. The two sides meet only in the method
 * names and argument types, so a change to either must be made on both. EventPluginAdapter creates
 * the server or client object.
 */
#include "eventplugin/event_plugin_rpc.h"

#include <utility>

namespace whk {

namespace {

// Splits a Result into the RPC form: the error is returned and the reply left untouched, or the
// bytes replace whatever the reply held and an empty Error signals success. An empty result is
// thus a success with an empty reply.
Error Reply(Result<std::string> result, std::vector<uint8_t>* reply) {
  if (!result.ok()) return result.error();
  reply->assign(result->begin(), result->end());
  return Error();
}

}  // namespace

Error EventPluginRPCServer::PreEventoMySql(const EventPluginArgs& args,
                                           std::vector<uint8_t>* reply) {
  return Reply(Impl->PreEventoMySql(args), reply);
}
Error EventPluginRPCServer::PostEventoMySql(const EventPluginArgs& args,
                                            std::vector<uint8_t>* reply) {
  return Reply(Impl->PostEventoMySql(args), reply);
}
Error EventPluginRPCServer::PreEventoActivex(const EventPluginArgs& args,
                                             std::vector<uint8_t>* reply) {
  return Reply(Impl->PreEventoActivex(args), reply);
}
Error EventPluginRPCServer::PostEventoActivex(const EventPluginArgs& args,
                                              std::vector<uint8_t>* reply) {
  return Reply(Impl->PostEventoActivex(args), reply);
}
Error EventPluginRPCServer::SetConfigMySQL(const ConfigMYSQL& config, std::vector<uint8_t>* reply) {
  return Reply(Impl->SetConfigMySQL(config), reply);
}
Error EventPluginRPCServer::SetConfigActivex(const std::string& config,
                                             std::vector<uint8_t>* reply) {
  return Reply(Impl->SetConfigActivex(config), reply);
}

// Needs a non-null server with a non-null Impl, since Impl is dereferenced here to ask for the
// timings.
RpcService EventPluginRPCServer::Service(std::shared_ptr<EventPluginRPCServer> server) {
  using S = EventPluginRPCServer;
  using Op = EventOperation;
  // Taken before server is moved into the builder below; the timing calls go through this
  // reference and so do not depend on the moved pointer.
  const EventPlugin& impl = *server->Impl;
  // Asked once per operation while the service is built, so a later change in what ReturnsAtOnce
  // answers does not affect a service already made.
  const auto timing = [&impl](Op operation) {
    return impl.ReturnsAtOnce(operation) ? RpcCallTiming::kReturnsAtOnce : RpcCallTiming::kMayWait;
  };
  return RpcServiceBuilder(std::move(server))
      .Method("PreEventoMySql", &S::PreEventoMySql, timing(Op::kPreEventoMySql))
      .Method("PostEventoMySql", &S::PostEventoMySql, timing(Op::kPostEventoMySql))
      .Method("PreEventoActivex", &S::PreEventoActivex, timing(Op::kPreEventoActivex))
      .Method("PostEventoActivex", &S::PostEventoActivex, timing(Op::kPostEventoActivex))
      .Method("SetConfigMySQL", &S::SetConfigMySQL, timing(Op::kSetConfigMySQL))
      .Method("SetConfigActivex", &S::SetConfigActivex, timing(Op::kSetConfigActivex))
      .Build();
}

// Defined in this source file because its only callers are the operations below, for example
// "PreEventoMySql" is called as "Plugin.PreEventoMySql".
template <typename A>
Result<std::string> EventPluginRPCClient::Call(std::string_view operation, const A& arg) {
  std::string name(kPluginServiceName);
  name += '.';
  name += operation;
  std::vector<uint8_t> reply;
  // On failure the reply is dropped and the caller gets the call's error unchanged.
  if (Error error = client_->Call(name, arg, &reply)) return error;
  return std::string(reply.begin(), reply.end());
}

// The text passed here and in the operations below must equal the name registered in Service; the
// compiler does not check it.
Result<std::string> EventPluginRPCClient::PreEventoMySql(const EventPluginArgs& args) {
  return Call("PreEventoMySql", args);
}
Result<std::string> EventPluginRPCClient::PostEventoMySql(const EventPluginArgs& args) {
  return Call("PostEventoMySql", args);
}
Result<std::string> EventPluginRPCClient::PreEventoActivex(const EventPluginArgs& args) {
  return Call("PreEventoActivex", args);
}
Result<std::string> EventPluginRPCClient::PostEventoActivex(const EventPluginArgs& args) {
  return Call("PostEventoActivex", args);
}
Result<std::string> EventPluginRPCClient::SetConfigMySQL(const ConfigMYSQL& config) {
  return Call("SetConfigMySQL", config);
}
Result<std::string> EventPluginRPCClient::SetConfigActivex(const std::string& config) {
  return Call("SetConfigActivex", config);
}

// Each call makes a new server object, but all of them share this Impl, so state kept in Impl is
// common to every stream served.
Result<RpcService> EventPluginAdapter::Server() const {
  return EventPluginRPCServer::Service(std::make_shared<EventPluginRPCServer>(Impl));
}

Result<std::shared_ptr<EventPluginRPCClient>> EventPluginAdapter::Client(
    std::shared_ptr<RpcClient> client) const {
  return std::make_shared<EventPluginRPCClient>(std::move(client));
}

}  // namespace whk
