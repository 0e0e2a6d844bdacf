// A throw-away certificate authority and server certificate made with the openssl tool, and a
// TLS listener that presents them.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"

namespace whk::testing {

struct TestCertificates {
  std::string ca_file;    // the CA certificate (PEM): what a client must trust
  std::string cert_file;  // server certificate for localhost and 127.0.0.1, signed by the CA
  std::string key_file;   // the server's private key
  // A certificate from the same CA, with the same key, for the name other.example only: a
  // trusted certificate that names neither localhost nor 127.0.0.1.
  std::string other_name_cert_file;
  std::string ca_key_file;  // the CA's private key, for more certificates from it
  std::string error;        // empty on success, else what failed
};

// Writes a new CA and server certificate (EC P-256, valid one day) into `dir`.
TestCertificates MakeTestCertificates(const std::string& dir);

// Writes `dir`/`file_name`: a server certificate signed by the CA of `certs`, for the server's
// key, whose only names are `subject_alt_name` (openssl's notation, e.g. "DNS:w*.example.test"
// or "IP:127.0.0.2"). Its path, or what failed.
Result<std::string> MakeSignedCertificate(const TestCertificates& certs, const std::string& dir,
                                          const std::string& file_name,
                                          const std::string& subject_alt_name);

// What a LocalTlsListener presents and accepts.
struct TlsListenerOptions {
  std::string cert_file;           // PEM chain
  std::string key_file;            // PEM private key
  std::string ipv4 = "127.0.0.1";  // any loopback address (127.0.0.2 is one the certificates lack)
  // Protocol versions offered (TLS1_VERSION ... TLS1_3_VERSION); 0: OpenSSL's own bound.
  int min_version = 0;
  int max_version = 0;
  // OpenSSL's security level for the server; -1 keeps the system's. Level 0 lets a server speak
  // TLS 1.0 and 1.1, which need the SHA-1 signatures that level 1 forbids.
  int security_level = -1;
};

// Accepts connections on a free port until destroyed, one at a time, and runs the server side
// of a TLS handshake on each. After a completed handshake it reads the client's first 8 bytes
// (an AMQP client's protocol header), then closes the session with a close_notify, so a client
// that got that far fails at its next read, never in the handshake. Counts the handshakes that
// completed: a client that refused the certificate aborts its handshake, and none is counted.
class LocalTlsListener {
 public:
  explicit LocalTlsListener(const TlsListenerOptions& options);
  ~LocalTlsListener();
  LocalTlsListener(const LocalTlsListener&) = delete;
  LocalTlsListener& operator=(const LocalTlsListener&) = delete;

  // Empty when listening, else why not.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "ADDRESS:PORT".
  std::string hostport() const;
  // Final once the client that completed a handshake has received the listener's close, or
  // after Stop.
  int completed_handshakes() const { return completed_.load(); }
  // Stops accepting after the connection in hand (if any) has ended: its client must have
  // closed it or be waiting for the listener's close.
  void Stop();

 private:
  void Run();

  std::string ipv4_;
  std::string error_;
  void* context_ = nullptr;  // SSL_CTX*
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<int> completed_{0};
  std::thread thread_;
};

}  // namespace whk::testing
