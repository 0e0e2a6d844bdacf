// The TLS session of a broker connection: the handshake over a socket we connected, and the
// session as the AMQP client's socket afterwards.
#pragma once

#include <amqp.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "queue/tls_context.h"

namespace whk {

// Runs the client handshake on `fd` (connected to host:port, non-blocking) before `deadline`:
// TLS 1.2 or later, the server name of `context` (or `host`) sent and, with verification on,
// the chain and that name checked. On success the session becomes the socket of `state`, which
// owns it from then on: the library's TLS socket reads and writes through it, waits on the
// same descriptor (amqp_get_sockfd) with its own deadlines, and closes it with the connection.
// Errors read "TLS: <what failed> for
// host:port", e.g. "TLS: certificate verify failed (unable to get local issuer certificate)
// for 127.0.0.1:5671"; `fd` is closed then.
[[nodiscard]] Error StartTlsSession(amqp_connection_state_t state, UniqueFd fd,
                                    const TlsClientContext& context, std::string_view host,
                                    int port, std::chrono::steady_clock::time_point deadline);

// "TLS: <OpenSSL's reason>" for the last TLS failure on this thread (read right after a call of
// the AMQP client returned AMQP_STATUS_SSL_ERROR), e.g. "TLS: tlsv1 alert unknown ca"; empty
// when none is queued. Clears the thread's OpenSSL error queue.
std::string LastTlsFailure();

}  // namespace whk
