/*
 * Hands a connected TCP socket to the AMQP library, either bare or with a TLS session over it.
 * MakeBrokerTransport picks the kind from the settings; after that callers go through the
 * BrokerTransport interface, whose Attach moves the descriptor into the library's connection
 * state.
 */
#include "queue/broker_transport.h"

#include <amqp_tcp_socket.h>

#include <utility>

#include "queue/tls_context.h"
#include "queue/tls_socket.h"

namespace whk {
namespace {

class PlainTransport final : public BrokerTransport {
 public:
  std::string_view scheme() const override { return "amqp"; }

  Error Attach(amqp_connection_state_t state, UniqueFd fd, std::string_view, int,
               std::chrono::steady_clock::time_point) const override {
    amqp_socket_t* socket = amqp_tcp_socket_new(state);  // owned by `state`
    // On this path `fd` has not been released yet, so its destructor closes the descriptor.
    if (socket == nullptr) return Error::New("out of memory");
    amqp_tcp_socket_set_sockfd(socket, fd.release());  // the library owns it now
    return Error();
  }
};

class TlsTransport final : public BrokerTransport {
 public:
  explicit TlsTransport(std::shared_ptr<const TlsClientContext> context)
      : context_(std::move(context)) {}

  std::string_view scheme() const override { return "amqps"; }

  Error Attach(amqp_connection_state_t state, UniqueFd fd, std::string_view host, int port,
               std::chrono::steady_clock::time_point deadline) const override {
    return StartTlsSession(state, std::move(fd), *context_, host, port, deadline);
  }

 private:
  const std::shared_ptr<const TlsClientContext> context_;
};

}  // namespace

const BrokerTransport& PlainBrokerTransport() {
  // Built on first use; C++ guarantees that concurrent first calls construct it once.
  static const PlainTransport plain;
  return plain;
}

Result<std::shared_ptr<const BrokerTransport>> MakeBrokerTransport(
    const BrokerTlsSettings& settings) {
  if (!settings.Enabled) {
    // Not owned: the plain transport lives as long as the process.
    return std::shared_ptr<const BrokerTransport>(std::shared_ptr<void>(), &PlainBrokerTransport());
  }
  // The context is loaded before a transport exists, so a TLS settings error is returned here and
  // not at the first connection.
  Result<std::shared_ptr<const TlsClientContext>> context = TlsClientContext::Load(settings);
  if (!context.ok()) return context.error();
  return std::shared_ptr<const BrokerTransport>(
      std::make_shared<TlsTransport>(std::move(context).value()));
}

}  // namespace whk
