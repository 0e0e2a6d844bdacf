/*
 * Runs the HTTP endpoint that Prometheus scrapes, on top of libmicrohttpd. Start opens the socket
 * through Listen, then hands it to a daemon whose own thread calls Answer for each request, with
 * the Metrics as its context pointer. Answer picks the status and text, and Reply turns them into
 * a queued response. The order in Start matters: the server object exists before the daemon, so
 * the Metrics it shares outlive the thread that renders them.
 */
#include "metrics/metrics_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"
#include "base/system_error.h"
#include "base/unique_fd.h"

namespace whk {
namespace {

constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// Returns MHD_NO when no response could be created or queued, which makes libmicrohttpd close the
// connection.
MHD_Result Reply(MHD_Connection* connection, unsigned status, const std::string& body,
                 const char* content_type) {
  // Callers pass temporaries, such as the string from Render, that are gone before the daemon
  // thread sends them, hence the copy.
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  // Fails only when memory runs out; the body still goes out.
  IgnoreResult(MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type));
  const MHD_Result result = MHD_queue_response(connection, status, response);
  // Drops just this function's reference; a queued response holds its own until it has been sent.
  MHD_destroy_response(response);
  return result;
}

MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t* upload_size, void**) {
  const auto& metrics = *static_cast<const Metrics*>(cls);
  if (*upload_size != 0) {
    *upload_size = 0;  // a body is read and dropped
    return MHD_YES;
  }
  if (std::strcmp(url, "/metrics") != 0) {
    return Reply(connection, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain; charset=utf-8");
  }
  // HEAD takes the same path as GET, and libmicrohttpd leaves the body out when sending.
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    return Reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n",
                 "text/plain; charset=utf-8");
  }
  return Reply(connection, MHD_HTTP_OK, metrics.Render(), kContentType);
}

// A listening socket at `address`, or the system's reason.
Result<UniqueFd> Listen(const ListenAddress& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (address.host.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    ::inet_pton(AF_INET6, address.host.c_str(), &in6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.port);
    ::inet_pton(AF_INET, address.host.c_str(), &in4->sin_addr);
    length = sizeof(sockaddr_in);
  }
  const std::string prefix = "listen tcp " + address.Text() + ": ";
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::New(prefix + "socket: " + SystemErrorText(errno));
  const int on = 1;
  // Only lets a restarted process take its port back from connections still closing.
  IgnoreResult(::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    // A failed listen is reported under "bind: " too.
    return Error::New(prefix + "bind: " + SystemErrorText(errno));
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(
    const ListenAddress& address, std::shared_ptr<const Metrics> metrics) {
  Result<UniqueFd> fd = Listen(address);
  if (!fd.ok()) return fd.error();
  std::unique_ptr<MetricsServer> server(new MetricsServer(std::move(metrics)));
  // The port argument is 0 because the daemon uses the socket passed as an option. The context
  // parameter is a plain void*, hence the const_cast; Answer casts back to const. Idle connections
  // are dropped after 10 seconds.
  server->daemon_ =
      MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr, &Answer,
                       const_cast<Metrics*>(server->metrics_.get()), MHD_OPTION_LISTEN_SOCKET,
                       fd->get(), MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
  if (server->daemon_ == nullptr) {
    return Error::New("listen tcp " + address.Text() + ": cannot start the HTTP server");
  }
  // The daemon owns the socket from here and closes it when stopped.
  IgnoreResult(fd->release());
  return server;
}

// Stopping the daemon joins its thread, so Answer no longer runs when metrics_ is released
// afterwards. daemon_ is null when Start gave up before having one.
MetricsServer::~MetricsServer() {
  if (daemon_ != nullptr) {
    // MHD_stop_daemon closes the listening socket it was given.
    MHD_stop_daemon(daemon_);
  }
}

}  // namespace whk
