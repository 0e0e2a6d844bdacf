// DeliveryClient: the one HTTP client through which every delivery attempt goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "http/address_guard.h"
#include "http/delivery_response.h"
#include "http/proxy_settings.h"
#include "http/url.h"

namespace whk {

// The whole attempt: connection, sending, every redirect, the response and its body.
inline constexpr std::chrono::milliseconds kDeliveryTimeout = std::chrono::seconds(15);
inline constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kTcpKeepAlive = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kTlsHandshakeTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kExpectContinueTimeout = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds kIdleConnectionTimeout = std::chrono::seconds(90);
inline constexpr size_t kMaxIdleConnections = 100;
inline constexpr size_t kMaxIdleConnectionsPerHost = 2;
// How long a released response may take to deliver its short body before its connection is
// dropped instead of kept.
inline constexpr std::chrono::milliseconds kReleaseDrainTimeout = std::chrono::seconds(1);
inline constexpr int kMaxRequestsPerAttempt = 10;
inline constexpr char kDefaultUserAgent[] = "webhooks/1.0";

struct DeliveryLimits {
  std::chrono::milliseconds timeout = kDeliveryTimeout;
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds keep_alive = kTcpKeepAlive;
  std::chrono::milliseconds tls_handshake_timeout = kTlsHandshakeTimeout;
  std::chrono::milliseconds expect_continue_timeout = kExpectContinueTimeout;
  std::chrono::milliseconds idle_timeout = kIdleConnectionTimeout;
  size_t max_idle = kMaxIdleConnections;
  size_t max_idle_per_host = kMaxIdleConnectionsPerHost;
  std::chrono::milliseconds release_drain_timeout = kReleaseDrainTimeout;
};

struct DeliveryClientOptions {
  DeliveryLimits limits;
  ProxySettings proxy;  // none by default; the program's client takes the environment's
  // When set, every connection (to an endpoint, a redirect's host or a proxy) is opened only
  // to an address the guard allows; none: any address, as libcurl would connect by itself.
  std::optional<AddressGuard> address_guard;
  std::string ca_file;  // tests only: trust this PEM file instead of the system's roots
  // Tests only: "name:port:address[,address...]" entries that replace the lookup of a name.
  std::vector<std::string> resolve;
};

// One POST as the caller built it.
struct DeliveryRequest {
  Url url;
  // Header fields under canonical names, at most one entry per name. Host, Content-Length,
  // Transfer-Encoding and Trailer entries are checked but not sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // must stay valid until Post returns
  // A final response with this status is released without its body being read; it comes back
  // with its status line only (no header fields).
  std::optional<int> release_status;
  // When set, called for each request of the attempt (the first and every followed
  // redirect) with the body that request sends (empty once a redirect turns the POST into a
  // GET); the fields it adds are sent after the configured ones, to any host.
  std::function<void(std::string_view sent_body,
                     std::vector<std::pair<std::string, std::string>>& fields)>
      per_request_headers;
};

// Sends POST requests with HTTP/1.1 (HTTP/2 when a TLS endpoint picks it by ALPN), TLS 1.2
// or later checked against the trusted roots, its own redirect policy, proxies as
// ProxySettings decide, gzip asked for and decoded, no cookies, and the limits above.
// Idle connections are kept for reuse: at most max_idle in all, max_idle_per_host per
// host, each for at most idle_timeout. With an address guard, a reused connection is one the
// guard allowed when it was opened.
// Thread-safe: any number of threads may call Post at once; the idle pool, guarded by mu_,
// is the only shared state. Destroying the client closes every idle connection; no Post may
// be running then.
class DeliveryClient {
 public:
  explicit DeliveryClient(DeliveryClientOptions options = {});
  ~DeliveryClient();
  DeliveryClient(const DeliveryClient&) = delete;
  DeliveryClient& operator=(const DeliveryClient&) = delete;

  // Posts request.body to request.url, following redirects, within limits.timeout. Returns
  // the final response, or the error "Post " + quoted URL (password shown as "***") + ": " +
  // reason.
  Result<DeliveryResponse> Post(const DeliveryRequest& request) EXCLUDES(mu_);

  // Idle connections kept right now (for tests).
  size_t IdleConnections() const EXCLUDES(mu_);

 private:
  struct Handle;  // a libcurl easy handle and the connection it keeps
  using HandlePtr = std::unique_ptr<Handle>;

  HandlePtr Acquire(const std::string& key) EXCLUDES(mu_);
  void Release(HandlePtr handle, std::string key) EXCLUDES(mu_);
  // Closes idle connections older than idle_timeout until stopped.
  void ExpireIdle(std::stop_token stop) EXCLUDES(mu_);

  const DeliveryClientOptions options_;
  mutable Mutex mu_;
  std::condition_variable_any stop_wakeup_;      // only ever woken by the stop request
  std::vector<HandlePtr> idle_ GUARDED_BY(mu_);  // oldest first
  std::jthread expirer_;
};

}  // namespace whk
