// The host's side of one connection to a plugin: dialing the socket the handshake line names
// (plainly or with mutual TLS) and opening the three first streams.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "eventplugin/launch_contract.h"
#include "mux/config.h"
#include "mux/session.h"
#include "transport/auto_tls.h"
#include "transport/byte_conn.h"

namespace whk {

// The host's certificate for automatic mutual TLS: generated like the plugin's.
using HostIdentity = GeneratedCertificate;

// Connects to the socket the line names; with `identity`, as a TLS client that presents it and
// trusts only the certificate of field 6.
[[nodiscard]] Result<std::unique_ptr<ByteConn>> DialPlugin(const HandshakeLine& line,
                                                           const HostIdentity* identity);

// The host's side of one connection: the opening session and the control, standard-output and
// standard-error streams, opened in that order.
struct PluginConnection {
  std::unique_ptr<MuxSession> session;
  std::shared_ptr<MuxStream> control;
  std::shared_ptr<MuxStream> stdout_stream;
  std::shared_ptr<MuxStream> stderr_stream;
};

[[nodiscard]] Result<PluginConnection> OpenPluginConnection(std::unique_ptr<ByteConn> conn,
                                                            MuxConfig config = {});

// Decodes base64 without padding (field 6 of the handshake line).
[[nodiscard]] Result<std::string> DecodeUnpaddedBase64(std::string_view text);

}  // namespace whk
