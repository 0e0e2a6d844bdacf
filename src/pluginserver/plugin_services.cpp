/*
 * Answers the host's control calls and, for each dispensed plugin, hands the serving over to a
 * broker task. Dispense replies with an id without waiting for a stream; the host then opens a
 * stream that starts with that id, and the task claims it and serves the plugin there. Failures
 * after the reply can reach only the log.
 */
#include "pluginserver/plugin_services.h"

#include <utility>

#include "eventplugin/event_plugin_rpc.h"
#include "rpc/mux_rpc_conn.h"
#include "rpc/rpc_server.h"

namespace whk {

namespace {

std::string ErrLine(std::string_view text) {
  std::string line = "[ERR] ";
  line += kPluginLogTag;
  line += ": ";
  line += text;
  return line;
}

}  // namespace

Error ControlService::Ping(const bool&, EmptyRecord*) { return Error(); }

// Only wakes ServePlugin, which closes the listener and ends the connections on its own task.
Error ControlService::Quit(const bool&, EmptyRecord*) {
  done_.Fire();
  return Error();
}

RpcService ControlService::Service(std::shared_ptr<ControlService> control) {
  return RpcServiceBuilder(std::move(control))
      .Method("Ping", &ControlService::Ping)
      .Method("Quit", &ControlService::Quit)
      .Build();
}

Error DispenserService::Dispense(const std::string& name, uint32_t* id) {
  auto plugin = plugins_.find(name);
  if (plugin == plugins_.end()) return Error::New("unknown plugin type: " + name);
  Result<RpcService> service = EventPluginAdapter{plugin->second}.Server();
  if (!service.ok()) return service.error();

  // Taken after both checks, so an unknown name or a failed Server() uses up no id.
  const uint32_t dispensed = broker_.NextId();
  // The task may outlive this service: it holds only the broker and the logger, which outlive
  // every task of the broker.
  StreamBroker& broker = broker_;
  const TextLogger& log = log_;
  const bool started = broker.Run([&broker, &log, name, dispensed,
                                   service = std::move(service.value())]() mutable {
    // Claim blocks, and the host learns the id only from the reply, so waiting inside Dispense
    // itself would run into the time-out.
    Result<std::shared_ptr<MuxStream>> stream = broker.Claim(dispensed);
    if (!stream.ok()) {
      log.Print(ErrLine("plugin dispense error: " + name + ": " + stream.error().text()));
      return;
    }
    RpcServer server(RpcServerOptions{.log = [&log](std::string_view line) { log.Print(line); }});
    if (Error failed = server.Register(std::move(service), std::string(kPluginServiceName))) {
      log.Print(ErrLine("cannot serve plugin " + name + ": " + failed.text()));
      stream.value()->Close().IgnoreError();
      return;
    }
    MuxRpcConn conn(stream.value());
    server.Serve(conn);
  });
  // The id stays spent: if 3 fails here, the next Dispense gets 4.
  if (!started) return Error::New("plugin dispense error: no task to serve " + name);
  *id = dispensed;
  return Error();
}

RpcService DispenserService::Service(std::shared_ptr<DispenserService> dispenser) {
  return RpcServiceBuilder(std::move(dispenser))
      .Method("Dispense", &DispenserService::Dispense)
      .Build();
}

}  // namespace whk
