// TlsClientContext: the OpenSSL client context that every TLS connection to the broker starts
// from, made once from the operator's settings.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "queue/tls_settings.h"

namespace whk {

// Holds: TLS 1.2 or later with OpenSSL's default ciphers; the configured authorities (or the
// system's roots); the client certificate and key, checked to belong together; peer
// verification on unless the settings turn it off. Immutable once loaded, so connections on
// any thread may start sessions from it at once.
class TlsClientContext {
 public:
  // Reads the files named by `settings`. Error texts name the file and what is wrong with it
  // ("TLS key file \"/etc/w/key.pem\": permission denied"), never its contents.
  [[nodiscard]] static Result<std::shared_ptr<const TlsClientContext>> Load(
      const BrokerTlsSettings& settings);

  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  SSL_CTX* ssl_context() const { return context_; }
  bool verify() const { return verify_; }
  // The name to verify and send; empty: the host of the address dialed.
  const std::string& server_name() const { return server_name_; }

 private:
  TlsClientContext(SSL_CTX* context, bool verify, std::string server_name)
      : context_(context), verify_(verify), server_name_(std::move(server_name)) {}

  SSL_CTX* const context_;  // owned; freed with the object
  const bool verify_;
  const std::string server_name_;
};

}  // namespace whk
