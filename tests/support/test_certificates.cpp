#include "support/test_certificates.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>

namespace whk::testing {
namespace {

// Runs each command with std::system; the first that fails, or an empty text.
std::string RunAll(const std::string* commands, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (std::system(commands[i].c_str()) != 0) return "failed: " + commands[i];
  }
  return std::string();
}

}  // namespace

TestCertificates MakeTestCertificates(const std::string& dir) {
  TestCertificates certs;
  certs.ca_file = dir + "/ca.pem";
  certs.ca_key_file = dir + "/ca-key.pem";
  certs.key_file = dir + "/server-key.pem";
  const std::string quiet = " >/dev/null 2>&1";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string commands[] = {
      "openssl req -x509" + ec + " -keyout " + certs.ca_key_file + " -out " + certs.ca_file +
          " -days 1 -subj /CN=webhooks-test-ca -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign" +
          quiet,
      "openssl req" + ec + " -keyout " + certs.key_file + " -out " + dir +
          "/server.csr -subj /CN=localhost" + quiet,
  };
  certs.error = RunAll(commands, std::size(commands));
  if (!certs.error.empty()) return certs;
  const struct {
    std::string* file;
    const char* name;
    const char* subject_alt_name;
  } made[] = {{&certs.cert_file, "server.pem", "DNS:localhost,IP:127.0.0.1"},
              {&certs.other_name_cert_file, "other-name.pem", "DNS:other.example"}};
  for (const auto& m : made) {
    Result<std::string> path = MakeSignedCertificate(certs, dir, m.name, m.subject_alt_name);
    if (!path.ok()) {
      certs.error = path.error().text();
      return certs;
    }
    *m.file = *path;
  }
  return certs;
}

Result<std::string> MakeSignedCertificate(const TestCertificates& certs, const std::string& dir,
                                          const std::string& file_name,
                                          const std::string& subject_alt_name) {
  const std::string quiet = " >/dev/null 2>&1";
  const std::string path = dir + "/" + file_name;
  const std::string csr = path + ".csr";
  const std::string ext = path + ".ext";
  const std::string commands[] = {
      "openssl req -new -key " + certs.key_file + " -out " + csr + " -subj /CN=webhooks-test" +
          quiet,
      "printf 'subjectAltName=%s\\nextendedKeyUsage=serverAuth\\n' '" + subject_alt_name + "' > " +
          ext,
      "openssl x509 -req -in " + csr + " -CA " + certs.ca_file + " -CAkey " + certs.ca_key_file +
          " -CAcreateserial -days 1 -extfile " + ext + " -out " + path + quiet,
  };
  const std::string failed = RunAll(commands, std::size(commands));
  if (!failed.empty()) return Error::New(failed);
  return path;
}

LocalTlsListener::LocalTlsListener(const TlsListenerOptions& options)
    : ipv4_(options.ipv4), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  context_ = context;
  if (context == nullptr ||
      SSL_CTX_use_certificate_chain_file(context, options.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_clear_error();
    error_ = "the listener's certificate or key did not load";
    return;
  }
  if (options.security_level >= 0) SSL_CTX_set_security_level(context, options.security_level);
  if ((options.min_version != 0 &&
       SSL_CTX_set_min_proto_version(context, options.min_version) != 1) ||
      (options.max_version != 0 &&
       SSL_CTX_set_max_proto_version(context, options.max_version) != 1)) {
    error_ = "the listener's protocol versions were refused";
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t size = sizeof address;
  if (::inet_pton(AF_INET, ipv4_.c_str(), &address.sin_addr) != 1 ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_.get(), 4) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    error_ = "cannot listen on " + ipv4_;
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

LocalTlsListener::~LocalTlsListener() {
  Stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void LocalTlsListener::Stop() {
  if (!thread_.joinable()) return;
  IgnoreResult(::shutdown(listener_.get(), SHUT_RDWR));  // ends a pending accept
  thread_.join();
}

std::string LocalTlsListener::hostport() const { return ipv4_ + ":" + std::to_string(port_); }

void LocalTlsListener::Run() {
  // A client that refused the handshake may be gone before the listener's alert or
  // close_notify is written: that write fails with EPIPE on this thread instead of raising
  // SIGPIPE for the whole test.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    if (ssl == nullptr) return;
    SSL_set_fd(ssl, client.get());
    if (SSL_accept(ssl) == 1) {
      ++completed_;
      char header[8];
      size_t got = 0;
      while (got < sizeof header) {
        const int n = SSL_read(ssl, header + got, static_cast<int>(sizeof header - got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
  }
}

}  // namespace whk::testing
