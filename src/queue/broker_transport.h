// BrokerTransport: what carries a broker connection's bytes once its TCP connection is up:
// the socket as it is (plain AMQP) or a TLS session over it.
#pragma once

#include <amqp.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "queue/tls_settings.h"

namespace whk {

// Chosen once per configuration; immutable, so connections on any thread share one.
class BrokerTransport {
 public:
  virtual ~BrokerTransport() = default;

  // "amqp" or "amqps": the scheme of the addresses it dials (and their default port).
  virtual std::string_view scheme() const = 0;

  // Makes `fd`, connected to host:port, the socket of `state`, which owns it from then on;
  // any handshake of its own ends before `deadline`. `fd` is closed on failure.
  [[nodiscard]] virtual Error Attach(amqp_connection_state_t state, UniqueFd fd,
                                     std::string_view host, int port,
                                     std::chrono::steady_clock::time_point deadline) const = 0;
};

// Plain AMQP: the socket as it is.
const BrokerTransport& PlainBrokerTransport();

// Plain when `settings.Enabled` is false; otherwise TLS with the files of `settings` loaded
// now (errors name the file, see TlsClientContext::Load).
[[nodiscard]] Result<std::shared_ptr<const BrokerTransport>> MakeBrokerTransport(
    const BrokerTlsSettings& settings);

}  // namespace whk
