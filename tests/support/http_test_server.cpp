/*
 * Serves HTTP requests on a real socket, with or without TLS, and lets a handler write each
 * response. The acceptor thread starts one thread per connection, which reads a request, records
 * it if recording is on, calls the handler and repeats until one side wants to close. The lock
 * guards the recorded requests, the open descriptors and the thread list, while an atomic flag
 * tells the loops to stop. Shutdown first ends accepting, then wakes the connections, and joins
 * their threads after releasing the lock.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "base/mutex.h"

namespace whk::testing {
namespace {

// Header names compare without regard to case. The casts matter because std::tolower is undefined
// for negative char values.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Tested before each further read, so a head may pass 1 MiB by up to one read buffer before the
// connection is dropped.
constexpr size_t kMaxHeadBytes = 1 << 20;

}  // namespace

// Returns the first match in the order received; a header present with an empty value gives an
// empty string, not nullopt.
std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return std::nullopt;
}

size_t HttpRequest::HeaderCount(std::string_view name) const {
  return std::count_if(headers.begin(), headers.end(),
                       [&](const auto& header) { return SameName(header.first, name); });
}

// Owns the SSL object but not the descriptor, which Serve closes after this object is gone.
class LocalHttpServer::Conn final : public HttpConnection {
 public:
  Conn(int fd, SSL* ssl, const std::atomic<bool>& stopping)
      : fd_(fd), ssl_(ssl), stopping_(stopping) {}
  ~Conn() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  bool Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      long n;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      } else {
        // MSG_NOSIGNAL turns a closed peer into an error return. SSL_write has no such flag, which
        // is why the server's constructor ignores SIGPIPE.
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads some bytes into `out`; false at end of stream, on error or when stopping.
  bool ReadSome(std::string& out) {
    // Bytes that OpenSSL has already decrypted are invisible to poll, so waiting on the socket
    // could stall with data at hand.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      for (;;) {
        if (stopping_.load()) return false;
        pollfd p{fd_, POLLIN, 0};
        // Wakes every 50 ms to look at the stop flag; a result of 0 is just a timeout.
        const int ready = ::poll(&p, 1, 50);
        if (ready < 0) return false;
        if (ready > 0) break;
      }
    }
    char buffer[16384];
    long n;
    if (ssl_ != nullptr) {
      n = SSL_read(ssl_, buffer, sizeof buffer);
    } else {
      n = ::recv(fd_, buffer, sizeof buffer, 0);
    }
    if (n <= 0) return false;
    out.append(buffer, static_cast<size_t>(n));
    return true;
  }

  void WaitUntilClosed() override {
    std::string discard;
    while (ReadSome(discard)) discard.clear();
  }

  // Reads one request; false when the connection ends first.
  bool ReadRequest(HttpRequest& request) {
    size_t head_end;
    // Searches the whole buffer each time, since the blank line may be split between two reads.
    // Bytes left from the previous request are looked at before reading more.
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (pending_.size() > kMaxHeadBytes || !ReadSome(pending_)) return false;
    }
    const std::string head = pending_.substr(0, head_end);
    pending_.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const size_t first = request_line.find(' ');
    const size_t second = request_line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return false;
    request.method = request_line.substr(0, first);
    request.target = request_line.substr(first + 1, second - first - 1);
    request.version = request_line.substr(second + 1);
    while (line_end != std::string::npos) {
      // For "GET /a HTTP/1.1", CRLF, "Host: x", line_end starts at 15, so this line begins at 17;
      // no further CRLF is found, the rest is taken as the last header and the loop ends.
      const size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line =
          head.substr(start, line_end == std::string::npos ? head.npos : line_end - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      const size_t begin = value.find_first_not_of(" \t");
      value = begin == std::string::npos ? "" : value.substr(begin);
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    // Such a client may hold back its body until it gets this interim answer, so it must go out
    // before the body is awaited.
    if (std::optional<std::string> expect = request.Header("Expect");
        expect && SameName(*expect, "100-continue")) {
      if (!Write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    // Without Content-Length the body is taken as empty.
    size_t length = 0;
    if (std::optional<std::string> value = request.Header("Content-Length")) {
      length = std::stoul(*value);
    }
    while (pending_.size() < length) {
      if (!ReadSome(pending_)) return false;
    }
    request.body = pending_.substr(0, length);
    // Anything beyond the body belongs to the next request on this connection and stays buffered.
    pending_.erase(0, length);
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
  std::string pending_;
};

LocalHttpServer::LocalHttpServer(HttpHandler handler, std::optional<TlsServerFiles> tls,
                                 std::string ipv4)
    : handler_(std::move(handler)), ipv4_(std::move(ipv4)) {
  ::signal(SIGPIPE, SIG_IGN);
  // A certificate or key that fails to load leaves the context null, and Serve and Url then act as
  // for plain HTTP.
  if (tls) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(context, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(context);
      context = nullptr;
    }
    tls_context_ = context;
  }
  listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ipv4_.c_str(), &address.sin_addr) != 1) {
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never every interface
  }
  // The kernel picks the port, which getsockname reads back below.
  address.sin_port = 0;
  IgnoreResult(::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
  IgnoreResult(::listen(listen_fd_.get(), 64));
  socklen_t size = sizeof address;
  IgnoreResult(::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&address), &size));
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LocalHttpServer::~LocalHttpServer() {
  stopping_.store(true);
  IgnoreResult(::shutdown(listen_fd_.get(), SHUT_RDWR));
  // Joined before the thread list is taken, so no connection can be added afterwards.
  acceptor_.join();
  listen_fd_.reset();
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    // Shutdown wakes threads waiting on their sockets but leaves closing to Serve, which owns the
    // descriptors.
    for (int fd : open_fds_) IgnoreResult(::shutdown(fd, SHUT_RDWR));
    threads.swap(threads_);
  }
  // Must happen without the lock, because Serve takes it when it finishes.
  for (std::thread& thread : threads) thread.join();
  if (tls_context_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

std::string LocalHttpServer::Url(std::string_view path) const {
  return std::string(tls_context_ ? "https" : "http") + "://" + ipv4_ + ":" +
         std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> LocalHttpServer::Requests() const {
  MutexLock lock(mu_);
  return requests_;
}

void LocalHttpServer::AcceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    const int one = 1;
    IgnoreResult(::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one));
    const int id = ++connections_;
    MutexLock lock(mu_);
    // The number is stored before the descriptor moves into the thread, where Serve removes it
    // again at the end.
    open_fds_.push_back(fd.get());
    threads_.emplace_back([this, fd = std::move(fd), id]() mutable { Serve(std::move(fd), id); });
  }
}

void LocalHttpServer::Serve(UniqueFd fd, int id) {
  SSL* ssl = nullptr;
  bool ok = true;
  if (tls_context_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_context_));
    SSL_set_fd(ssl, fd.get());
    // A failed handshake skips the request loop and the TLS shutdown but still runs the clean-up.
    ok = SSL_accept(ssl) == 1;
  }
  {
    // The inner scope frees the SSL object before the descriptor is closed.
    Conn conn(fd.get(), ssl, stopping_);
    while (ok && !stopping_.load()) {
      HttpRequest request;
      if (!conn.ReadRequest(request)) break;
      request.connection = id;
      if (recording_.load()) {
        // Recorded before the handler runs, so a test that has seen the response also finds its
        // request.
        MutexLock lock(mu_);
        requests_.push_back(request);
      }
      handler_(request, conn);
      if (conn.close_requested()) break;
      std::optional<std::string> connection = request.Header("Connection");
      if (connection && SameName(*connection, "close")) break;
    }
    if (ssl != nullptr && ok) SSL_shutdown(ssl);
  }
  MutexLock lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd.get()), open_fds_.end());
  // Closed under the lock, so the destructor never shuts down a number already given again.
  fd.reset();
}

// Sends the text unchanged for each request, so the caller supplies the status line, headers and a
// matching length.
HttpHandler Respond(std::string response) {
  return [response = std::move(response)](const HttpRequest&, HttpConnection& conn) {
    conn.Write(response);
  };
}

}  // namespace whk::testing
