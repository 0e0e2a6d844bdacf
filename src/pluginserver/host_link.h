// The host's side of the launch contract: starting the plugin process, reading its handshake
// line, connecting (plainly or with mutual TLS) and opening the three first streams. Used by the
// test host and host tools; the plugin itself never runs this code.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "mux/byte_conn.h"
#include "mux/session.h"
#include "pluginserver/auto_tls.h"
#include "pluginserver/handshake.h"

namespace whk {

// A launched plugin process with pipes on its standard input, output and error.
class PluginProcess {
 public:
  // Starts `path` in `work_dir` with the current environment plus `env` (an empty value unsets
  // the variable).
  [[nodiscard]] static Result<std::unique_ptr<PluginProcess>> Start(
      const std::string& path, const std::map<std::string, std::string>& env,
      const std::string& work_dir = ".");
  // Kills the process if it still runs and reaps it.
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reads standard output up to and including the first line feed (or its end).
  [[nodiscard]] Result<std::string> ReadStdoutLine(std::chrono::milliseconds timeout);
  // Everything on standard output from now until it ends or `timeout` passes.
  std::string ReadStdoutRest(std::chrono::milliseconds timeout);
  // Standard error as read so far (read in the background).
  std::string Stderr() const;
  // Waits until standard error contains `text`.
  bool WaitStderrContains(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WriteStdin(const std::string& bytes);
  // Waits for the exit; the status (exit code, or 128 + signal), nullopt after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int signal_number);

 private:
  PluginProcess() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  pid_t pid_ = -1;
};

// The host's certificate for automatic mutual TLS: generated like the plugin's.
using HostIdentity = GeneratedCertificate;

// Connects to the socket the line names; with `identity`, as a TLS client that presents it and
// trusts only the certificate of field 6.
[[nodiscard]] Result<std::unique_ptr<ByteConn>> DialPlugin(const HandshakeLine& line,
                                                           const HostIdentity* identity);

// The host's side of one connection: the opening session and the control, standard-output and
// standard-error streams, opened in that order.
struct HostConnection {
  std::unique_ptr<MuxSession> session;
  std::shared_ptr<MuxStream> control;
  std::shared_ptr<MuxStream> stdout_stream;
  std::shared_ptr<MuxStream> stderr_stream;
};

[[nodiscard]] Result<HostConnection> OpenHostConnection(std::unique_ptr<ByteConn> conn,
                                                        MuxConfig config = {});

// Decodes base64 without padding (field 6 of the handshake line).
[[nodiscard]] Result<std::string> DecodeUnpaddedBase64(std::string_view text);

}  // namespace whk
