#include "pluginserver/plugin_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "base/base64.h"
#include "base/error.h"
#include "base/fd_write.h"
#include "base/system_error.h"
#include "base/unique_fd.h"
#include "logjson/framework_logger.h"
#include "logjson/text_logger.h"
#include "pluginserver/host_connection.h"
#include "pluginserver/interrupt_watcher.h"
#include "transport/auto_tls.h"
#include "transport/unix_listener.h"

namespace whk {

namespace {

constexpr const char* kDefaultTempDir = "/tmp";

const char* EnvOrNull(const char* name) { return std::getenv(name); }

// Sets up automatic mutual TLS. Returns the context and the certificate for the handshake line,
// or an exit status after logging.
struct TlsSetup {
  std::shared_ptr<TlsContext> context;
  std::string cert_base64;
  int exit_status = 0;
};

TlsSetup SetUpAutoTls(std::string_view client_certs, FrameworkLogger& logger) {
  TlsSetup setup;
  logger.Info("configuring server automatic mTLS");
  if (CountPemCertificates(client_certs) == 0) {
    logger.Error("client cert provided but failed to parse", {"cert", std::string(client_certs)});
  }
  Result<GeneratedCertificate> generated = GenerateCertificate();
  if (!generated.ok()) {
    logger.Error("failed to generate server certificate", {"error", generated.error()});
    setup.exit_status = 1;
    return setup;
  }
  Result<std::shared_ptr<TlsContext>> context =
      MakeServerTlsContext(*generated, client_certs, nullptr);
  if (!context.ok()) {
    logger.Error("failed to parse server certificate", {"error", context.error()});
    setup.exit_status = 1;
    return setup;
  }
  setup.context = std::move(context.value());
  setup.cert_base64 = Base64EncodeNoPadding(generated->cert_der);
  return setup;
}

}  // namespace

int ServePlugin(const HandshakeSettings& settings, const PluginSet& plugins,
                PluginServerOptions options) {
  // 1. Cookie.
  if (!CookieMatches(EnvOrNull(settings.cookie_key.c_str()), settings.cookie_value)) {
    IgnoreResult(WriteAll(STDERR_FILENO, kNotLaunchedByHostText));
    return 1;
  }

  // 2. Version.
  std::map<unsigned, PluginSet> versioned{{settings.protocol_version, plugins}};
  std::vector<unsigned> served;
  for (const auto& [version, set] : versioned) served.push_back(version);
  const VersionChoice choice = NegotiateVersion(EnvOrNull(kEnvProtocolVersions), served);
  for (const std::string& warning : choice.warnings) IgnoreResult(WriteAll(STDERR_FILENO, warning));

  // 3. Loggers on the launch-time standard error; a duplicate keeps it after the redirection.
  int log_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (log_fd < 0) log_fd = STDERR_FILENO;
  FrameworkLogger logger(log_fd, LogLevel::kTrace);
  TextLogger text_log(log_fd);

  // 4. Socket.
  const char* tmp = EnvOrNull(kEnvTempDir);
  Result<std::string> path =
      ReserveSocketPath(tmp != nullptr && *tmp != '\0' ? tmp : kDefaultTempDir);
  Result<std::unique_ptr<UnixListener>> listener =
      path.ok() ? UnixListener::Listen(*path, nullptr)
                : Result<std::unique_ptr<UnixListener>>(path.error());
  if (!listener.ok()) {
    logger.Error("plugin init error", {"error", listener.error()});
    return 0;
  }

  // 5. Automatic mutual TLS.
  std::string cert_base64;
  const char* client_certs = EnvOrNull(kEnvClientCert);
  if (client_certs != nullptr && *client_certs != '\0') {
    TlsSetup tls = SetUpAutoTls(client_certs, logger);
    if (tls.exit_status != 0) return tls.exit_status;
    listener.value()->SetTls(std::move(tls.context));
    cert_base64 = std::move(tls.cert_base64);
  }

  // 6. Pipes for standard output and standard error.
  PipeFds out_pipe, err_pipe;
  if (!OpenPipe(out_pipe, O_CLOEXEC)) {
    IgnoreResult(
        WriteAll(STDERR_FILENO, "Error preparing plugin: pipe2: " + SystemErrorText(errno) + "\n"));
    return 1;
  }
  if (!OpenPipe(err_pipe, O_CLOEXEC)) {
    IgnoreResult(
        WriteAll(STDERR_FILENO, "Error preparing plugin: pipe2: " + SystemErrorText(errno) + "\n"));
    return 1;
  }
  // The read ends stay open for the life of the process: after serving, writes to standard
  // output or standard error must neither fail nor raise SIGPIPE.
  const int out_read = out_pipe.read.release();
  const int err_read = err_pipe.read.release();
  const UniqueFd out_write = std::move(out_pipe.write);
  const UniqueFd err_write = std::move(err_pipe.write);

  // 7. and 8. The address, then the handshake line.
  const std::string& address = listener.value()->path();
  logger.Debug("plugin address", {"network", std::string(kNetworkUnix), "address", address});
  const HandshakeLine line{kCoreProtocolVersion,          static_cast<int>(choice.version),
                           std::string(kNetworkUnix),     address,
                           std::string(kTransportNetRpc), cert_base64};
  // 9. Interrupts. The handler is in place before the handshake line goes out, so that an
  // interrupt the host sends as soon as it has read the line cannot end the process.
  InterruptWatcher interrupts(logger);
  interrupts.Start();

  std::fflush(stdout);
  IgnoreResult(WriteAll(STDOUT_FILENO, FormatHandshakeLine(line)));

  // 10. Standard output and standard error now lead into the pipes. The launch-time standard
  // output stays open (unused) for the life of the process, as the host expects.
  std::fflush(stdout);
  std::fflush(stderr);
  [[maybe_unused]] static const int launch_stdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  IgnoreResult(::dup2(out_write.get(), STDOUT_FILENO));
  IgnoreResult(::dup2(err_write.get(), STDERR_FILENO));
  IgnoreResult(::fcntl(out_read, F_SETFL, O_NONBLOCK));
  IgnoreResult(::fcntl(err_read, F_SETFL, O_NONBLOCK));

  // 11. Serve host connections on their own task.
  ServingState state;
  state.plugins = versioned[choice.version];
  state.stdout_reader = out_read;
  state.stderr_reader = err_read;
  state.log = &text_log;
  state.mux_config = options.mux_config;
  HostConnections connections(state);
  UnixListener& accepting = *listener.value();
  std::thread acceptor([&] {
    for (;;) {
      Result<std::unique_ptr<ByteConn>> conn = accepting.Accept();
      if (!conn.ok()) {
        text_log.Print(std::string(accepting.closed() ? "[DEBUG]" : "[ERR]") +
                       " plugin: plugin server: " + conn.error().text());
        state.done.Fire();
        return;
      }
      connections.Start(std::move(conn.value()));
    }
  });
  if (options.on_serving) options.on_serving(state.done);

  // 12. and 13.
  state.done.Wait();
  accepting.Close();
  acceptor.join();
  connections.CloseAll();
  interrupts.Stop();
  return 0;
}

}  // namespace whk
