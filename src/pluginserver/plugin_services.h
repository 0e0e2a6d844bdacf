// The services a host calls on the control stream of a connection: Control (Ping, Quit) and
// Dispenser (Dispense), and the serving of a dispensed plugin on its broker stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "eventplugin/launch_contract.h"
#include "logjson/text_logger.h"
#include "pluginserver/serving.h"
#include "pluginserver/stream_broker.h"
#include "rpc/local_type.h"
#include "rpc/rpc_service.h"

namespace whk {

// The component tag of the plugin server's plain-text lines.
inline constexpr std::string_view kPluginLogTag = "plugin";

// Ping does nothing; Quit fires the done signal (once; later Quits do nothing). Both reply with
// the empty record. The signal must outlive the service.
class ControlService {
 public:
  explicit ControlService(DoneSignal& done) : done_(done) {}
  Error Ping(const bool& ignored, EmptyRecord* reply);
  Error Quit(const bool& ignored, EmptyRecord* reply);

  static RpcService Service(std::shared_ptr<ControlService> control);

 private:
  DoneSignal& done_;
};

// Dispense(name) hands out the connection's next broker id for the plugin `name` and starts a
// task on the broker that claims the id's stream (logging "[ERR] plugin: plugin dispense error:
// NAME: TEXT" when it does not come) and serves the plugin on it as the service "Plugin" until
// the stream ends. Fails with "unknown plugin type: NAME". The plugins, broker and logger must
// outlive the service and every task it starts.
class DispenserService {
 public:
  DispenserService(const PluginSet& plugins, StreamBroker& broker, const TextLogger& log)
      : plugins_(plugins), broker_(broker), log_(log) {}
  Error Dispense(const std::string& name, uint32_t* id);

  static RpcService Service(std::shared_ptr<DispenserService> dispenser);

 private:
  const PluginSet& plugins_;
  StreamBroker& broker_;
  const TextLogger& log_;
};

}  // namespace whk
