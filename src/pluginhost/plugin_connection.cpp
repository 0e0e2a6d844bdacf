/*
 * Turns a parsed handshake line into a byte connection to the plugin's Unix socket, and such a
 * connection into a multiplexed session with its first streams. The two steps are separate: the
 * caller moves the connection from the first into the second, which gives it to the session.
 * Failures come back as values, and whatever was acquired before them is released on return.
 */
#include "pluginhost/plugin_connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/base64.h"
#include "base/system_error.h"
#include "base/unique_fd.h"
#include "transport/tls_conn.h"

namespace whk {

Result<std::unique_ptr<ByteConn>> DialPlugin(const HandshakeLine& line,
                                             const HostIdentity* identity) {
  if (line.network != kNetworkUnix) return Error::New("unsupported network " + line.network);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the zeroed addr supplies: with the
  // 108-byte sun_path of Linux, 107 characters fit and 108 are refused.
  if (line.address.size() >= sizeof(addr.sun_path)) {
    return Error::New("dial unix " + line.address + ": connect: invalid argument");
  }
  std::memcpy(addr.sun_path, line.address.data(), line.address.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::New("socket: " + SystemErrorText(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::New("dial unix " + line.address + ": connect: " + SystemErrorText(errno));
  }
  if (identity == nullptr) {
    // Until release() the UniqueFd closes the socket on an early return; from here on the
    // connection object has the descriptor.
    return std::unique_ptr<ByteConn>(std::make_unique<FdConn>(fd.release(), "", line.address));
  }
  Result<std::string> der = DecodeUnpaddedBase64(line.server_cert);
  if (!der.ok()) return der.error();
  Result<std::shared_ptr<TlsContext>> context = MakeClientTlsContext(*identity, *der);
  if (!context.ok()) return context.error();
  return std::unique_ptr<ByteConn>(
      std::make_unique<TlsConn>(fd.release(), std::move(context.value()), "", line.address));
}

Result<PluginConnection> OpenPluginConnection(std::unique_ptr<ByteConn> conn, MuxConfig config) {
  Result<std::unique_ptr<MuxSession>> session = MuxSession::Opening(std::move(conn), config);
  if (!session.ok()) return session.error();
  PluginConnection out;
  out.session = std::move(session.value());
  // The order is part of the protocol: on a new session these become streams 1, 3 and 5.
  std::shared_ptr<MuxStream>* streams[] = {&out.control, &out.stdout_stream, &out.stderr_stream};
  for (std::shared_ptr<MuxStream>* slot : streams) {
    Result<std::shared_ptr<MuxStream>> stream = out.session->OpenStream();
    if (!stream.ok()) return stream.error();
    *slot = std::move(stream.value());
  }
  return out;
}

Result<std::string> DecodeUnpaddedBase64(std::string_view text) {
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  // Six characters get two '=' and an empty text stays empty.
  return Base64Decode(padded);
}

}  // namespace whk
