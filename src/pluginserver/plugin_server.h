// The plugin server: keeps the launch contract with the host and serves host connections until
// the host asks the plugin to quit.
#pragma once

#include <functional>

#include "mux/config.h"
#include "pluginserver/handshake.h"
#include "pluginserver/serving.h"

namespace whk {

// Environment variables of the launch contract (besides the cookie's, which the settings name).
inline constexpr const char* kEnvProtocolVersions = "PLUGIN_PROTOCOL_VERSIONS";
inline constexpr const char* kEnvClientCert = "PLUGIN_CLIENT_CERT";
inline constexpr const char* kEnvTempDir = "TMPDIR";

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
