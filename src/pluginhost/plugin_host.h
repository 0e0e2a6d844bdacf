// PluginHost: the host's side of the whole launch and call contract, for tools and tests that
// drive a plugin executable: launch with the cookie, read the handshake line, connect (plainly
// or with automatic mutual TLS), open the control, standard-output and standard-error streams,
// dispense and pair broker streams, call, and end the plugin with Control.Quit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "eventplugin/event_plugin_rpc.h"
#include "eventplugin/launch_contract.h"
#include "mux/config.h"
#include "mux/session.h"
#include "pluginhost/plugin_connection.h"
#include "pluginhost/plugin_process.h"
#include "rpc/rpc_client.h"

namespace whk {

// How long the host waits for the handshake line after the launch.
inline constexpr std::chrono::milliseconds kHostHandshakeTimeout{10000};
// How long the host waits for the plugin's echo of a broker id.
inline constexpr std::chrono::milliseconds kHostPairTimeout{10000};
// Forwarded output kept per stream when no callback takes it; older bytes are dropped.
inline constexpr size_t kHostForwardedLimit = 16 << 20;

struct PluginHostOptions {
  std::string executable;
  std::string work_dir = ".";
  std::string cookie_key = std::string(kCookieKey);
  std::string cookie_value = std::string(CookieValue());
  // Further environment variables for the plugin (an empty value removes one).
  std::map<std::string, std::string> env;
  // Ask for automatic mutual TLS: a fresh host certificate goes into PLUGIN_CLIENT_CERT.
  bool mutual_tls = false;
  std::chrono::milliseconds handshake_timeout = kHostHandshakeTimeout;
  std::chrono::milliseconds pair_timeout = kHostPairTimeout;
  MuxConfig mux_config;
  // Receive the plugin's forwarded standard output and standard error, piece by piece, on
  // the host's reading tasks. When empty, the bytes are kept (see Forwarded*).
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
};

// Thread-safe after Launch: calls may come from several tasks. The destructor ends the
// connection and, if the plugin still runs, kills it.
class PluginHost {
 public:
  // Launches the plugin and connects. Fails with the first failure, such as
  // "plugin did not start: " and what the plugin wrote instead of its handshake line.
  [[nodiscard]] static Result<std::unique_ptr<PluginHost>> Launch(PluginHostOptions options);
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  const HandshakeLine& handshake() const { return handshake_; }
  PluginProcess& process() const { return *process_; }
  MuxSession& session() const { return *session_; }
  // The RPC client of the control stream.
  RpcClient& control() const { return *control_; }

  [[nodiscard]] Error Ping();
  [[nodiscard]] Result<uint32_t> Dispense(const std::string& name);
  // Opens a broker stream for `id`: writes the id (4 bytes, little-endian) and checks that the
  // plugin echoes it.
  [[nodiscard]] Result<std::shared_ptr<MuxStream>> PairStream(uint32_t id);
  // Dispense `name`, pair its stream and return the event operations on it.
  [[nodiscard]] Result<std::shared_ptr<EventPluginRPCClient>> OpenEventPlugin(
      const std::string& name = std::string(kEventPluginName));
  // Asks the plugin to quit. The plugin may end before its reply leaves, so a connection that
  // ends instead of replying counts as success.
  [[nodiscard]] Error Quit();
  // Waits for the plugin process to end: its exit status, or nullopt after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Ends the connection; the plugin keeps running and listening.
  void CloseConnection();

  // The forwarded output received so far (when no callback takes it).
  std::string ForwardedStdout() const;
  std::string ForwardedStderr() const;
  // Waits until the forwarded standard output (or error) contains `text`.
  bool WaitForwardedStdout(std::string_view text, std::chrono::milliseconds timeout) const;
  bool WaitForwardedStderr(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  struct Forwarded {
    std::function<void(std::string_view)> sink;
    mutable Mutex mu;
    mutable CondVar cv;
    std::string text GUARDED_BY(mu);
  };

  PluginHost() = default;
  static void ReadForwarded(std::shared_ptr<MuxStream> stream, Forwarded& out);
  static bool WaitContains(const Forwarded& out, std::string_view text,
                           std::chrono::milliseconds timeout);

  PluginHostOptions options_;
  std::unique_ptr<PluginProcess> process_;
  HandshakeLine handshake_;
  std::unique_ptr<MuxSession> session_;
  std::unique_ptr<RpcClient> control_;
  Forwarded stdout_;
  Forwarded stderr_;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

}  // namespace whk
