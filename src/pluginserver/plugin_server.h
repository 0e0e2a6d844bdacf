// The plugin server: keeps the launch contract with the host and serves host connections until
// the host asks the plugin to quit.
#pragma once

#include <functional>

#include "eventplugin/launch_contract.h"
#include "mux/config.h"
#include "pluginserver/serving.h"

namespace whk {

// Knobs for tests and tools; the program uses the defaults.
struct PluginServerOptions {
  MuxConfig mux_config;
  // Called once serving has started (after the handshake line and the redirection), on the
  // server's task, with the done signal that ends serving.
  std::function<void(DoneSignal&)> on_serving;
};

// Runs the launch contract in order: cookie check, version choice, the server's JSON logger on
// the launch-time standard error, the socket in TMPDIR (or /tmp), automatic mutual TLS when
// PLUGIN_CLIENT_CERT is set, the two pipes, the handshake line on standard output, SIGINT
// ignored (and logged), standard output and standard error redirected into the pipes (descriptors
// 1 and 2 now lead to the host; the launch-time standard error stays reachable through the
// loggers made before), then serves host connections until the done signal fires. At the end the
// listener is closed (the socket file removed) and every connection ended.
//
// Returns the exit status the process must end with right away: 0 after serving, and after a
// socket failure (no handshake line); 1 after a cookie mismatch, a pipe failure or a failed
// certificate set-up. Call once per process.
int ServePlugin(const HandshakeSettings& settings, const PluginSet& plugins,
                PluginServerOptions options = {});

}  // namespace whk
