/*
 * Starts a plugin process, reads its handshake line, connects to it and offers calls over the
 * resulting session. Launch builds everything in order; afterwards the control stream carries the
 * RPC calls, while two threads drain the forwarded output streams into a sink or a bounded buffer.
 * Further plugin objects are reached by dispensing an id over the control stream and then pairing
 * a new stream with that id. The destructor takes it all down, also after a Launch that stopped
 * halfway.
 */
#include "pluginhost/plugin_host.h"

#include <utility>

#include "eventplugin/launch_contract.h"
#include "rpc/mux_rpc_conn.h"
#include "rpc/rpc_errors.h"
#include "transport/auto_tls.h"

namespace whk {

Result<std::unique_ptr<PluginHost>> PluginHost::Launch(PluginHostOptions options) {
  std::unique_ptr<PluginHost> host(new PluginHost());
  std::map<std::string, std::string> env = options.env;
  // Set after the copy, so the cookie wins over an entry of the same name in options.env.
  env[options.cookie_key] = options.cookie_value;

  std::optional<HostIdentity> identity;
  if (options.mutual_tls) {
    Result<GeneratedCertificate> made = GenerateCertificate();
    if (!made.ok()) return made.error();
    identity = std::move(made.value());
    // Must be in the environment before the process starts, as this is how the plugin learns which
    // host certificate to trust.
    env[kEnvClientCert] = identity->cert_pem;
  }

  Result<std::unique_ptr<PluginProcess>> process =
      PluginProcess::Start(options.executable, env, options.work_dir);
  if (!process.ok()) return process.error();
  // From here on the host owns the process, so each error return below also ends the plugin
  // through the destructor.
  host->process_ = std::move(process.value());

  Result<std::string> line = host->process_->ReadStdoutLine(options.handshake_timeout);
  if (!line.ok()) return Error::Wrap("plugin did not start: ", line.error());
  Result<HandshakeLine> parsed = ParseHandshakeLine(*line);
  if (!parsed.ok()) return Error::New("plugin did not start: " + *line);
  host->handshake_ = std::move(parsed.value());
  if (host->handshake_.core_version != kCoreProtocolVersion ||
      host->handshake_.protocol != kTransportNetRpc) {
    return Error::New("plugin speaks another protocol: " + *line);
  }
  if (options.mutual_tls && host->handshake_.server_cert.empty()) {
    return Error::New("plugin did not set up mutual TLS");
  }

  Result<std::unique_ptr<ByteConn>> conn =
      DialPlugin(host->handshake_, identity ? &*identity : nullptr);
  if (!conn.ok()) return conn.error();
  Result<PluginConnection> opened =
      OpenPluginConnection(std::move(conn.value()), options.mux_config);
  if (!opened.ok()) return opened.error();
  host->session_ = std::move(opened->session);
  host->control_ = std::make_unique<RpcClient>(std::make_shared<MuxRpcConn>(opened->control));

  // The sinks must be in place before the threads start, because ReadForwarded looks at them
  // without taking the lock.
  host->stdout_.sink = options.on_stdout;
  host->stderr_.sink = options.on_stderr;
  // The object stays at this address when the unique_ptr is returned, and the destructor joins
  // both threads before the members go away.
  PluginHost* self = host.get();
  host->stdout_reader_ =
      std::thread([self, s = opened->stdout_stream] { ReadForwarded(s, self->stdout_); });
  host->stderr_reader_ =
      std::thread([self, s = opened->stderr_stream] { ReadForwarded(s, self->stderr_); });
  host->options_ = std::move(options);
  return host;
}

// Closing the session comes before the joins because it ends the reads the two threads wait in;
// the other way round, the joins could hang. The checks cover a Launch that failed before these
// members were set.
PluginHost::~PluginHost() {
  if (control_) control_->Shutdown();
  if (session_) session_->Close();  // the forwarded streams end with it
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  control_.reset();
  session_.reset();
  process_.reset();  // kills the plugin if it still runs
}

void PluginHost::ReadForwarded(std::shared_ptr<MuxStream> stream, Forwarded& out) {
  char buf[32768];
  for (;;) {
    IoResult got = stream->Read(buf, sizeof buf);
    // A read can bring data together with an error, so the data is handled before the error ends
    // the loop.
    if (got.count > 0) {
      const std::string_view piece(buf, got.count);
      if (out.sink) {
        out.sink(piece);
      } else {
        MutexLock lock(out.mu);
        out.text.append(piece);
        if (out.text.size() > kHostForwardedLimit) {
          // Drops the oldest bytes and keeps the tail: with a limit of 10, 8 stored bytes and 5
          // new ones make 13, and the first 3 go.
          out.text.erase(0, out.text.size() - kHostForwardedLimit);
        }
        out.cv.NotifyAll();
      }
    }
    if (got.error) return;
  }
}

// Searches the whole buffer each time, so a text split over several pieces is still found. Text
// already trimmed away is not, and with a sink set nothing is stored to find. The end time is
// fixed once, so wake-ups for other output don't extend the wait.
bool PluginHost::WaitContains(const Forwarded& out, std::string_view text,
                              std::chrono::milliseconds timeout) {
  MutexLock lock(out.mu);
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (out.text.find(text) == std::string::npos) {
    if (!out.cv.WaitUntil(out.mu, end)) return out.text.find(text) != std::string::npos;
  }
  return true;
}

std::string PluginHost::ForwardedStdout() const {
  MutexLock lock(stdout_.mu);
  return stdout_.text;
}
std::string PluginHost::ForwardedStderr() const {
  MutexLock lock(stderr_.mu);
  return stderr_.text;
}
bool PluginHost::WaitForwardedStdout(std::string_view text,
                                     std::chrono::milliseconds timeout) const {
  return WaitContains(stdout_, text, timeout);
}
bool PluginHost::WaitForwardedStderr(std::string_view text,
                                     std::chrono::milliseconds timeout) const {
  return WaitContains(stderr_, text, timeout);
}

Error PluginHost::Ping() {
  EmptyRecord reply;
  return control_->Call("Control.Ping", true, &reply);
}

Result<uint32_t> PluginHost::Dispense(const std::string& name) {
  uint32_t id = 0;
  if (Error error = control_->Call("Dispenser.Dispense", name, &id)) return error;
  return id;
}

// Sends the id as the first bytes of a new stream and expects the same four bytes back before the
// stream is used for anything else.
Result<std::shared_ptr<MuxStream>> PluginHost::PairStream(uint32_t id) {
  Result<std::shared_ptr<MuxStream>> opened = session_->OpenStream();
  if (!opened.ok()) return opened.error();
  std::shared_ptr<MuxStream> stream = std::move(opened.value());
  const std::string preamble = EncodeBrokerId(id);
  if (Error error = stream->Write(preamble.data(), preamble.size()).error) return error;
  char echo[4];
  size_t got = 0;
  stream->SetReadDeadline(MuxClock::now() + options_.pair_timeout);
  while (got < sizeof echo) {
    IoResult r = stream->Read(echo + got, sizeof echo - got);
    got += r.count;
    // An error that arrives with the last missing byte doesn't matter here, since the echo is then
    // complete. After 3 bytes it fails the pairing.
    if (r.error && got < sizeof echo) {
      stream->Close().IgnoreError();
      return Error::Wrap("pairing broker stream: ", r.error);
    }
  }
  // Without this, the pairing deadline would later cut off reads of the RPC client that takes over
  // the stream.
  stream->SetReadDeadline(std::nullopt);
  if (DecodeBrokerId(echo) != id) {
    stream->Close().IgnoreError();
    return Error::New("pairing broker stream: the plugin echoed id " +
                      std::to_string(DecodeBrokerId(echo)) + " for " + std::to_string(id));
  }
  return stream;
}

Result<std::shared_ptr<EventPluginRPCClient>> PluginHost::OpenEventPlugin(const std::string& name) {
  Result<uint32_t> id = Dispense(name);
  if (!id.ok()) return id.error();
  Result<std::shared_ptr<MuxStream>> stream = PairStream(*id);
  if (!stream.ok()) return stream.error();
  auto client = std::make_shared<RpcClient>(std::make_shared<MuxRpcConn>(stream.value()));
  return EventPluginAdapter{}.Client(std::move(client));
}

Error PluginHost::Quit() {
  EmptyRecord reply;
  Error error = control_->Call("Control.Quit", true, &reply);
  // A plugin that exits on this call may drop the connection before its reply arrives, so an error
  // with the client already shut down counts as success.
  if (error && control_->ShutdownError()) return Error();  // the plugin ended first
  return error;
}

std::optional<int> PluginHost::WaitExit(std::chrono::milliseconds timeout) {
  return process_->Wait(timeout);
}

// Ends the connection but not the process, whose exit can still be awaited with WaitExit. The
// reader threads run out as their streams end and are joined in the destructor.
void PluginHost::CloseConnection() {
  control_->Shutdown();
  session_->Close();
}

}  // namespace whk
