/*
 * Creates a self-signed certificate with its key and builds the OpenSSL contexts for both ends of
 * a mutually authenticated connection. GenerateCertificate returns the certificate as DER and PEM
 * and the key as PEM. Each context maker loads its own pair through UseOwn, then puts the peer's
 * certificates in the context's store and turns verification on. Failures become text through
 * TakeOpenSslError, which also empties the thread's error queue so that an old error is not
 * reported for a later call.
 */
#include "transport/auto_tls.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace whk {

namespace {

// A peer whose clock runs up to this far behind still finds a new certificate already valid.
constexpr long kValidBeforeNowSeconds = 30;
// 262980 hours are 946728000 seconds, or 10957.5 days, about 30 years.
constexpr long long kValiditySeconds = 262980LL * 3600;

// The free function is a template argument, so the deleter holds no state and the pointers built
// on it need no extra room for one.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using IntPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;

// `what` appears only when OpenSSL queued no error; otherwise OpenSSL's own text replaces it.
Error SslError(std::string_view what) { return Error::New(TakeOpenSslError(what)); }

// The certificate is passed as both issuer and subject, which fits a self-signed one. The "hash"
// key identifier is computed from the certificate's public key, so the key must be set before that
// extension is added. X509_add_ext stores a copy, so `ext` is freed on success and failure alike.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The data pointer refers to the BIO's own buffer, so the text is copied out while the BIO is
// still alive.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// d2i_X509 advances the pointer it is given, hence the local `p`. The result is null when the
// bytes do not parse.
X509Ptr ParseDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The BIOs read the PEM strings in place, without copying. The context takes its own references to
// the certificate and key, so the local ones can go at return.
Error UseOwn(SSL_CTX* ctx, const GeneratedCertificate& own) {
  BioPtr cert_bio(BIO_new_mem_buf(own.cert_pem.data(), static_cast<int>(own.cert_pem.size())));
  BioPtr key_bio(BIO_new_mem_buf(own.key_pem.data(), static_cast<int>(own.key_pem.size())));
  if (!cert_bio || !key_bio) return SslError("out of memory");
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return SslError("tls: failed to find any PEM data in certificate input");
  if (!key) return SslError("tls: failed to find any PEM data in key input");
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return SslError("tls: private key does not match public key");
  }
  return Error();
}

// Calls `use` with every PEM block named CERTIFICATE in `pem` that parses.
template <typename Use>
void ForEachPemCertificate(std::string_view pem, Use use) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Text outside PEM blocks is skipped. Reaching the end of the input is also reported as a
    // failure, and that is how the loop normally finishes.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      // The certificate is freed after the callback returns, so a callback that keeps it needs its
      // own reference, as X509_STORE_add_cert takes.
      X509Ptr cert =
          ParseDer(std::string_view(reinterpret_cast<char*>(data), static_cast<size_t>(length)));
      if (cert) use(cert.get());
    }
    // OpenSSL allocates all three anew for each block, so they are freed whether or not the name
    // matched.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Drops the error left by the end of the input, along with those of blocks that did not parse.
  ERR_clear_error();
}

}  // namespace

size_t CountPemCertificates(std::string_view pem) {
  size_t count = 0;
  ForEachPemCertificate(pem, [&](X509*) { ++count; });
  return count;
}

std::string TakeOpenSslError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  // ERR_error_string_n cuts longer text to fit and still terminates it.
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Result<GeneratedCertificate> GenerateCertificate() {
  KeyPtr key(EVP_EC_gen("P-521"));
  if (!key) return SslError("ecdsa key generation failed");
  X509Ptr cert(X509_new());
  BnPtr serial(BN_new());
  if (!cert || !serial) return SslError("out of memory");
  // BN_RAND_TOP_ANY lets the leading bits be zero, so the number has at most 128 bits.
  if (BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
    return SslError("failed to generate serial number");
  IntPtr serial_asn1(BN_to_ASN1_INTEGER(serial.get(), nullptr));
  const time_t now = std::time(nullptr);
  // This points into the certificate, so entries added through it change the certificate directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* org = reinterpret_cast<const unsigned char*>(kCertificateOrganisation.data());
  const auto* cn = reinterpret_cast<const unsigned char*>("localhost");
  // Each step runs only if those before it succeeded, and the order matters. The serial is checked
  // for null before use, both name entries are added before the subject is copied to the issuer,
  // and the public key is set before the key identifier is derived from it. Signing comes last
  // because the signature covers everything else. Version value 2 means X.509 v3, which extensions
  // require.
  const bool ok =
      serial_asn1 && X509_set_version(cert.get(), 2) == 1 &&
      X509_set_serialNumber(cert.get(), serial_asn1.get()) == 1 &&
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - kValidBeforeNowSeconds) != nullptr &&
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + static_cast<time_t>(kValiditySeconds)) !=
          nullptr &&
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, org,
                                 static_cast<int>(kCertificateOrganisation.size()), -1, 0) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
      AddExtension(cert.get(), NID_key_usage,
                   "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign") &&
      AddExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth") &&
      AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
      AddExtension(cert.get(), NID_subject_key_identifier, "hash") &&
      AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost") &&
      X509_sign(cert.get(), key.get(), EVP_sha512()) > 0;
  if (!ok) return SslError("x509: certificate creation failed");

  GeneratedCertificate out;
  // A null pointer makes i2d_X509 allocate the buffer, which is freed once copied.
  unsigned char* der = nullptr;
  const int der_size = i2d_X509(cert.get(), &der);
  if (der_size <= 0) return SslError("x509: certificate encoding failed");
  out.cert_der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(der_size));
  OPENSSL_free(der);
  BioPtr cert_pem(BIO_new(BIO_s_mem()));
  BioPtr key_pem(BIO_new(BIO_s_mem()));
  // No cipher is given for the key, so UseOwn can read it back without a passphrase.
  if (!cert_pem || !key_pem || PEM_write_bio_X509(cert_pem.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return SslError("failed to encode the certificate");
  }
  out.cert_pem = BioText(cert_pem.get());
  out.key_pem = BioText(key_pem.get());
  return out;
}

// Drops this object's reference; an SSL made from the context holds its own, so it may outlive
// this object.
TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<TlsContext>> MakeServerTlsContext(const GeneratedCertificate& own,
                                                         std::string_view trusted_pem,
                                                         size_t* trusted_count) {
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return SslError("tls: cannot create a context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A write may finish after sending only part of its data, and a retry may pass the same bytes
  // from a different address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  WHK_RETURN_IF_ERROR(UseOwn(ctx.get(), own));

  // Every CERTIFICATE block that parses joins the trusted set; other blocks are skipped.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  // Lets a chain end at any certificate in the store, even one that is not a self-signed root.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  size_t count = 0;
  ForEachPemCertificate(trusted_pem, [&](X509* cert) {
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
  });
  ERR_clear_error();
  if (trusted_count != nullptr) *trusted_count = count;
  // Without the second flag, a server would accept a client that sends no certificate at all.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  // release() hands the context over to TlsContext, whose destructor frees it from then on.
  return std::make_shared<TlsContext>(ctx.release(), /*server=*/true);
}

Result<std::shared_ptr<TlsContext>> MakeClientTlsContext(const GeneratedCertificate& own,
                                                         std::string_view server_cert_der) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return SslError("tls: cannot create a context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  WHK_RETURN_IF_ERROR(UseOwn(ctx.get(), own));
  X509Ptr server = ParseDer(server_cert_der);
  if (!server) return SslError("x509: malformed server certificate");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  // The store takes its own reference, so `server` can be freed at return.
  if (X509_STORE_add_cert(store, server.get()) != 1) return SslError("x509: cannot trust server");
  // On the client side this flag alone is enough to end the handshake when the server's
  // certificate does not verify.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The name is set on the context's parameters, which each SSL made from it inherits. Length 0
  // means the name ends at its NUL.
  X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ctx.get()), "localhost", 0);
  return std::make_shared<TlsContext>(ctx.release(), /*server=*/false);
}

}  // namespace whk
