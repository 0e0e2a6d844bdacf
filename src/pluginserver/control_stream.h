// Serving the control stream of one host connection.
#pragma once

#include <memory>

#include "mux/session.h"
#include "mux/stream.h"
#include "pluginserver/serving.h"

namespace whk {

// Everything a connection's services may use. Lives on the connection's task until the
// session has ended.
struct ConnectionContext {
  MuxSession& session;
  std::shared_ptr<MuxStream> control;
  ServingState& state;
};

// Serves the control stream (the Control and Dispenser services, and the stream broker that
// pairs further streams) until that stream ends. Runs on the connection's task after the copy
// tasks have started; the session stays open after it returns, until the host closes the
// connection. Control.Quit fires state.done.
void ServeControlStream(ConnectionContext& context);

}  // namespace whk
