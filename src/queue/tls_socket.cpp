#include "queue/tls_socket.h"

#include <amqp_ssl_socket.h>
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/system_error.h"
#include "queue/broker_address.h"

namespace whk {
namespace {

using Clock = std::chrono::steady_clock;

// The AMQP client's TLS socket (amqp_ssl_socket_new) makes its own connect, without our
// resolver's time limit and error texts, and checks names by its own rules (no IP addresses).
// So the session is made here, on the socket we connected, and handed to that socket object as
// if it had opened it: it then reads and writes through the library's own code, which waits on
// the same descriptor with the library's deadlines, and closes both with the connection. Its
// fields are not in the library's installed headers; they are declared here as its OpenSSL
// source defines them, and checked at run time against what the public calls return before
// anything is written to them. The build pins the version they were read from.
static_assert(AMQP_VERSION_MAJOR == 0 && AMQP_VERSION_MINOR == 11,
              "check AmqpSslSocketFields against this rabbitmq-c's amqp_openssl.c");
struct AmqpSslSocketFields {
  const void* klass;
  SSL_CTX* ctx;
  int sockfd;
  SSL* ssl;
  amqp_boolean_t verify_peer;
  amqp_boolean_t verify_hostname;
  int internal_error;
};

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using UniqueSsl = std::unique_ptr<SSL, SslFree>;

// A BIO over the socket that writes with MSG_NOSIGNAL: a broker gone away is an error, not a
// SIGPIPE for the whole process.
int NoSignalWrite(BIO* bio, const char* data, int size) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  const ssize_t sent = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  if (sent <= 0 && BIO_sock_should_retry(static_cast<int>(sent))) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

const BIO_METHOD* NoSignalSocketMethod() {
  static BIO_METHOD* method = [] {  // lives as long as the process
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* made = BIO_meth_new(BIO_TYPE_SOCKET, "whk socket");
    if (made == nullptr) return made;
    BIO_meth_set_create(made, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(made, BIO_meth_get_destroy(socket));
    BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(socket));
    BIO_meth_set_read(made, BIO_meth_get_read(socket));
    BIO_meth_set_write(made, NoSignalWrite);
    return made;
  }();
  return method;
}

// "TLS: <reason> for host:port".
std::string TlsText(std::string_view reason, std::string_view endpoint) {
  std::string text = "TLS: ";
  text.append(reason);
  text += " for ";
  text.append(endpoint);
  return text;
}

// Why the last TLS call failed: OpenSSL's reason, the system's for a socket error, or a
// connection closed by the peer.
std::string FailureReason(int ssl_error, int saved_errno) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) return reason;
  }
  if (ssl_error == SSL_ERROR_SYSCALL && saved_errno != 0) return SystemErrorText(saved_errno);
  return "connection closed by the peer";
}

// Hands `ssl` and `fd` to the library's TLS socket of `state`.
Error HandOver(amqp_connection_state_t state, UniqueSsl ssl, UniqueFd fd,
               std::string_view endpoint) {
  amqp_socket_t* socket = amqp_ssl_socket_new(state);  // owned by `state` from here
  if (socket == nullptr) return Error::New(TlsText("out of memory", endpoint));
  auto* fields = reinterpret_cast<AmqpSslSocketFields*>(socket);
  if (fields->ctx != amqp_ssl_socket_get_context(socket) || fields->sockfd != -1 ||
      fields->ssl != nullptr) {
    return Error::New(
        TlsText("this rabbitmq-c's TLS socket is not the one this build knows", endpoint));
  }
  fields->ssl = ssl.release();    // freed by the library when the connection closes
  fields->sockfd = fd.release();  // closed by the library likewise
  if (amqp_get_sockfd(state) != fields->sockfd) {
    return Error::New(
        TlsText("this rabbitmq-c's TLS socket is not the one this build knows", endpoint));
  }
  return Error();
}

bool IsIpAddress(const std::string& name) {
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, name.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// Waits until `fd` is ready for `events`; false at the deadline.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, events, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the next TLS call reports the socket's error
  }
}

// The text of a failed handshake.
std::string HandshakeFailure(SSL* ssl, int ssl_error, int saved_errno, bool verify,
                             const std::string& name) {
  const long verified = SSL_get_verify_result(ssl);
  if (verify && verified != X509_V_OK) {
    ERR_clear_error();
    std::string reason = "certificate verify failed (";
    reason += X509_verify_cert_error_string(verified);
    if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      reason += ": the certificate is not for ";
      reason += name;
    }
    reason += ')';
    return reason;
  }
  return FailureReason(ssl_error, saved_errno);
}

}  // namespace

Error StartTlsSession(amqp_connection_state_t state, UniqueFd fd, const TlsClientContext& context,
                      std::string_view host, int port, Clock::time_point deadline) {
  const std::string endpoint = JoinHostPort(host, port);
  ERR_clear_error();
  const BIO_METHOD* method = NoSignalSocketMethod();
  UniqueSsl ssl(SSL_new(context.ssl_context()));
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (!ssl || bio == nullptr) {
    BIO_free(bio);
    return Error::New(TlsText(FailureReason(SSL_ERROR_SSL, 0), endpoint));
  }
  BIO_set_fd(bio, fd.get(), BIO_NOCLOSE);
  SSL_set_bio(ssl.get(), bio, bio);  // the session owns the BIO now

  const std::string name =
      context.server_name().empty() ? std::string(host) : context.server_name();
  const bool ip = IsIpAddress(name);
  // Names are sent in the handshake (some brokers choose their certificate by it); an IP
  // address is not a name there.
  if (!ip) SSL_set_tlsext_host_name(ssl.get(), name.c_str());
  if (context.verify()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (set != 1) {
      std::string reason = "cannot check the name ";
      reason += name;
      return Error::New(TlsText(reason, endpoint));
    }
  }

  for (;;) {
    errno = 0;
    const int result = SSL_connect(ssl.get());
    if (result == 1) break;
    const int saved_errno = errno;
    const int ssl_error = SSL_get_error(ssl.get(), result);
    if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE) {
      if (!WaitReady(fd.get(), ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        return Error::New(TlsText("handshake: i/o timeout", endpoint));
      }
      continue;
    }
    return Error::New(TlsText(
        HandshakeFailure(ssl.get(), ssl_error, saved_errno, context.verify(), name), endpoint));
  }

  return HandOver(state, std::move(ssl), std::move(fd), endpoint);
}

std::string LastTlsFailure() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string();
  const char* reason = ERR_reason_error_string(code);
  std::string text = "TLS: ";
  if (reason != nullptr) {
    text += reason;
  } else {
    text += "error ";
    text += std::to_string(code);
  }
  return text;
}

}  // namespace whk
