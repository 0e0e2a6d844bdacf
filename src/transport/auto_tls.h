// Automatic mutual TLS: a fresh key pair and self-signed certificate per launch, and the TLS
// contexts of the plugin (server) and of the host (client).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace whk {

// The organisation named in generated certificates.
inline constexpr std::string_view kCertificateOrganisation = "webhooks";

// An ECDSA P-521 key and its self-signed certificate: common name and DNS name "localhost",
// valid from 30 s before generation for 262980 hours, a certificate authority, usable for
// client and server authentication, signed with ECDSA-SHA512, random 128-bit serial number.
struct GeneratedCertificate {
  std::string cert_der;
  std::string cert_pem;
  std::string key_pem;
};

[[nodiscard]] Result<GeneratedCertificate> GenerateCertificate();

// An SSL_CTX shared by the connections it makes. Immutable after creation.
class TlsContext {
 public:
  TlsContext(SSL_CTX* ctx, bool server) : ctx_(ctx), server_(server) {}
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* get() const { return ctx_; }
  bool is_server() const { return server_; }

 private:
  SSL_CTX* ctx_;
  bool server_;
};

// The plugin's side: presents `own`, requires a client certificate that verifies against the
// certificates of `trusted_pem` (every PEM certificate block in it; none readable leaves the set
// empty, so no client is accepted), TLS 1.2 at least. Sets *trusted_count to the number of
// certificates read. Fails when `own` cannot be loaded.
[[nodiscard]] Result<std::shared_ptr<TlsContext>> MakeServerTlsContext(
    const GeneratedCertificate& own, std::string_view trusted_pem, size_t* trusted_count);

// The number of PEM certificate blocks in `pem` that parse as certificates.
size_t CountPemCertificates(std::string_view pem);

// The host's side: presents `own` and trusts only the server certificate `server_cert_der`,
// which must name "localhost".
[[nodiscard]] Result<std::shared_ptr<TlsContext>> MakeClientTlsContext(
    const GeneratedCertificate& own, std::string_view server_cert_der);

// The text of the oldest OpenSSL error of this thread (the queue is then cleared), or
// `fallback` when there is none.
std::string TakeOpenSslError(std::string_view fallback);

}  // namespace whk
