#include "pluginserver/control_stream.h"

#include "pluginserver/plugin_services.h"
#include "pluginserver/stream_broker.h"
#include "rpc/mux_rpc_conn.h"
#include "rpc/rpc_server.h"

namespace whk {

void ServeControlStream(ConnectionContext& context) {
  const TextLogger& log = *context.state.log;
  // Declared first: destroyed last, after the session has ended, joining its tasks.
  StreamBroker broker(context.session, context.state.broker_options);
  broker.Start();

  {
    RpcServer server(RpcServerOptions{.log = [&log](std::string_view line) { log.Print(line); }});
    // Neither registration can fail: both services have methods and distinct names.
    server
        .Register(ControlService::Service(std::make_shared<ControlService>(context.state.done)),
                  "Control")
        .IgnoreError();
    server
        .Register(DispenserService::Service(
                      std::make_shared<DispenserService>(context.state.plugins, broker, log)),
                  "Dispenser")
        .IgnoreError();
    MuxRpcConn conn(context.control);
    server.Serve(conn);
  }

  // Broker streams are served until the host closes the connection.
  context.session.Wait();
}

}  // namespace whk
