#include "queue/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "base/system_error.h"

namespace whk {
namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;
struct CtxFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using UniqueCtx = std::unique_ptr<SSL_CTX, CtxFree>;
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

// "TLS <what> \"<path>\": <reason>".
Error FileError(std::string_view what, const std::string& path, std::string_view reason) {
  std::string text = "TLS ";
  text.append(what);
  text += ' ';
  text += QuoteText(path);
  text += ": ";
  text.append(reason);
  return Error::New(std::move(text));
}

// `prefix` + `text`, built by appending (GCC 12's -Wrestrict at -O3 misreads a prepend).
std::string Joined(std::string_view prefix, std::string_view text) {
  std::string joined(prefix);
  joined.append(text);
  return joined;
}

// OpenSSL's reason for the oldest error queued, e.g. "no start line"; then clears the queue.
std::string OpenSslReason(std::string_view fallback) {
  const unsigned long code = ERR_peek_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason != nullptr ? std::string(reason) : std::string(fallback);
  ERR_clear_error();
  return text;
}

Result<UniqueFile> OpenFile(std::string_view what, const std::string& path) {
  UniqueFile file(std::fopen(path.c_str(), "re"));
  if (!file) return FileError(what, path, SystemErrorText(errno));
  return file;
}

// A key file is never decrypted: no passphrase is configured, and OpenSSL must not ask for one
// on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

Error LoadAuthorities(SSL_CTX* context, const std::string& path) {
  constexpr std::string_view kWhat = "CA file";
  Result<UniqueFile> file = OpenFile(kWhat, path);
  if (!file.ok()) return file.error();
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  int added = 0;
  for (;;) {
    std::unique_ptr<X509, X509Free> cert(
        PEM_read_X509(file->get(), nullptr, NoPassphrase, nullptr));
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      return FileError(kWhat, path, OpenSslReason("certificate not added"));
    }
    ++added;
  }
  // Reading stops at the end of the file (PEM "no start line"), or at a broken entry. A broken
  // entry refuses the whole file: trusting only the certificates before it would fail later,
  // at a dial, far from the cause.
  const unsigned long last = ERR_peek_last_error();
  if (added == 0) return FileError(kWhat, path, "no PEM certificate in it");
  if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    std::string reason = "certificate ";
    reason += std::to_string(added + 1);
    reason += " is unreadable (";
    reason += OpenSslReason("unreadable entry");
    reason += ')';
    return FileError(kWhat, path, reason);
  }
  ERR_clear_error();
  return Error();
}

Error LoadClientCertificate(SSL_CTX* context, const std::string& cert_path,
                            const std::string& key_path) {
  constexpr std::string_view kCertWhat = "certificate file";
  constexpr std::string_view kKeyWhat = "key file";
  // Opened first so that an unreadable file is named with the system's reason.
  Result<UniqueFile> cert_file = OpenFile(kCertWhat, cert_path);
  if (!cert_file.ok()) return cert_file.error();
  cert_file->reset();
  if (SSL_CTX_use_certificate_chain_file(context, cert_path.c_str()) != 1) {
    return FileError(kCertWhat, cert_path, OpenSslReason("not a PEM certificate"));
  }
  Result<UniqueFile> key_file = OpenFile(kKeyWhat, key_path);
  if (!key_file.ok()) return key_file.error();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_PrivateKey(key_file->get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    const std::string reason = OpenSslReason("not a PEM private key");
    // An encrypted key fails for want of its passphrase.
    return FileError(kKeyWhat, key_path,
                     reason == "bad password read" || reason == "bad decrypt"
                         ? "the key is encrypted, and no passphrase can be configured"
                         : Joined(Joined("not a PEM private key (", reason), ")"));
  }
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    ERR_clear_error();
    return FileError(kKeyWhat, key_path, "does not belong to the certificate file");
  }
  return Error();
}

}  // namespace

Result<std::shared_ptr<const TlsClientContext>> TlsClientContext::Load(
    const BrokerTlsSettings& settings) {
  ERR_clear_error();
  UniqueCtx context(SSL_CTX_new(TLS_client_method()));
  if (!context) return Error::New(Joined("TLS: ", OpenSslReason("no client context")));
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // A peer that drops the connection without a close_notify reads as a closed connection, as a
  // plain one does (AMQP frames carry their own lengths and end marker).
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_default_passwd_cb(context.get(), NoPassphrase);
  // The modes the AMQP client's TLS socket sets on contexts of its own: reads and writes run on
  // a non-blocking socket, return what they did, and are retried by the client after it waited
  // for the socket itself.
  SSL_CTX_clear_mode(context.get(), SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);

  if (settings.CaFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(context.get()) != 1) {
      return Error::New(Joined("TLS: the system's trusted roots: ", OpenSslReason("not loaded")));
    }
  } else if (Error error = LoadAuthorities(context.get(), settings.CaFile)) {
    return error;
  }
  if (settings.CertFile.empty() != settings.KeyFile.empty()) {
    return Error::New("TLS: a client certificate needs both certFile and keyFile");
  }
  if (!settings.CertFile.empty()) {
    if (Error error = LoadClientCertificate(context.get(), settings.CertFile, settings.KeyFile)) {
      return error;
    }
  }
  SSL_CTX_set_verify(context.get(), settings.Verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  return std::shared_ptr<const TlsClientContext>(
      new TlsClientContext(context.release(), settings.Verify, settings.ServerName));
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(context_); }

}  // namespace whk
