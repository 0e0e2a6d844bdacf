// A scriptable HTTP/1.1 server on 127.0.0.1 (plain or TLS) for tests and benchmarks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"

namespace whk::testing {

// One request as the server read it.
struct HttpRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  int connection = 0;  // 1 for the server's first accepted connection, and so on

  // The first value of header `name` (any letter case), if present.
  std::optional<std::string> Header(std::string_view name) const;
  // How many fields named `name` (any letter case) arrived.
  size_t HeaderCount(std::string_view name) const;
};

// The connection a handler answers on. Used only by the handler's own thread.
class HttpConnection {
 public:
  virtual ~HttpConnection() = default;
  // Writes raw bytes; false when the peer is gone.
  virtual bool Write(std::string_view bytes) = 0;
  // Blocks until the peer closes the connection or the server stops, discarding input.
  virtual void WaitUntilClosed() = 0;
  // Closes the connection once the handler returns (instead of waiting for the next
  // request on it).
  void Close() { close_ = true; }
  bool close_requested() const { return close_; }

 private:
  bool close_ = false;
};

// Writes the response for one request; it owns the whole response text, framing included.
using HttpHandler = std::function<void(const HttpRequest&, HttpConnection&)>;

struct TlsServerFiles {
  std::string cert_file;  // PEM chain
  std::string key_file;   // PEM private key
};

// Accepts connections on 127.0.0.1 at a free port until destroyed, one thread per
// connection, several requests per connection. Answers "Expect: 100-continue" with
// "100 Continue" before reading the body. Records every request before its handler runs.
// Thread-safe accessors; destruction closes every connection and joins its threads.
// `ipv4` picks another loopback address instead (127.0.0.2 plays a second network).
class LocalHttpServer {
 public:
  explicit LocalHttpServer(HttpHandler handler, std::optional<TlsServerFiles> tls = {},
                           std::string ipv4 = "127.0.0.1");
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (https for a TLS server; its own address for another).
  std::string Url(std::string_view path = "/") const;
  std::vector<HttpRequest> Requests() const;
  // Stops keeping received requests (for long benchmark runs).
  void StopRecording() { recording_.store(false); }
  int Connections() const { return connections_.load(); }

 private:
  class Conn;
  void AcceptLoop();
  void Serve(UniqueFd fd, int id);

  HttpHandler handler_;
  std::string ipv4_;
  void* tls_context_ = nullptr;  // SSL_CTX*
  UniqueFd listen_fd_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<bool> recording_{true};
  mutable Mutex mu_;
  std::vector<HttpRequest> requests_;  // guarded by mu_
  std::vector<int> open_fds_;          // guarded by mu_; owned by their Serve calls
  std::vector<std::thread> threads_;   // guarded by mu_
  std::thread acceptor_;
};

// A ready-made handler: answers every request with `response` verbatim.
HttpHandler Respond(std::string response);

}  // namespace whk::testing
