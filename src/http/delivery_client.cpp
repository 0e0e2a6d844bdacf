/*
 * Posts a webhook body with libcurl and follows redirects itself, one RunExchange per request,
 * until a response is final or a step fails. Post checks the request, borrows a handle from the
 * idle pool through Acquire, builds the header lines afresh for each URL, and gives the handle
 * back through Release on leaving. The pool idle_ is the state shared between threads, guarded by
 * mu_. Release trims it to the configured limits, while a background thread running ExpireIdle
 * closes handles that have been idle too long. Handles being dropped from the pool are closed with
 * the lock free.
 */
#include "http/delivery_client.h"

#include <curl/curl.h>

#include <string_view>

#include "base/base64.h"
#include "http/curl_exchange.h"
#include "http/curl_global.h"
#include "http/header_names.h"
#include "http/url_text.h"

namespace whk {
namespace {

using Clock = std::chrono::steady_clock;

// The prefix stays "Post " even when a redirect has turned the failing request into a GET.
Error Fail(std::string_view url, const std::string& reason) {
  return Error::New("Post " + QuoteUrl(url) + ": " + reason);
}

// The match is exact and case-sensitive, so it relies on the caller using canonical names. The
// pointer refers into `request` and is null when the name is absent; an entry with an empty value
// still counts as found.
const std::string* FindHeader(const DeliveryRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Headers that the request's own framing decides, whatever the target configures.
bool IsOwnHeader(std::string_view name) {
  // User-Agent is listed because BuildHeaderLines has already added it by the time it copies the
  // configured headers; without this it would be sent twice.
  return name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" ||
         name == "Trailer" || name == "User-Agent";
}

// Headers that do not follow a redirect to another host.
bool IsSensitiveHeader(std::string_view name) {
  return name == "Authorization" || name == "Www-Authenticate" || name == "Cookie" ||
         name == "Cookie2";
}

// True when `host` is `parent` or one of its subdomains (both lower case).
bool IsDomainOrSubdomain(const std::string& host, const std::string& parent) {
  if (host == parent) return true;
  if (host.find_first_of(":%") != std::string::npos) return false;  // IPv6
  // The character before the suffix must be a dot. With parent "example.com" (11 characters),
  // "a.example.com" (13) has the dot at index 1 and matches, while "badexample.com" has a "d" at
  // index 2 and does not.
  return host.size() > parent.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.';
}

std::string HeaderLine(std::string_view name, std::string_view value) {
  std::string line(name);
  // libcurl takes "Name:" with nothing but blanks after it as "do not send"; "Name;" is its
  // form for an empty value.
  if (value.find_first_not_of(" \t") == std::string_view::npos) return line + ";";
  line += ": ";
  line += value;
  return line;
}

// The header lines of one request of an attempt.
std::vector<std::string> BuildHeaderLines(const DeliveryRequest& request, const Url& url,
                                          bool same_host, const std::string* referer) {
  std::vector<std::string> lines;
  lines.push_back("Host: " + url.HostHeader());
  if (const std::string* agent = FindHeader(request, "User-Agent")) {
    // A configured empty User-Agent sends none.
    lines.push_back(agent->empty() ? "User-Agent:" : HeaderLine("User-Agent", *agent));
  } else {
    lines.push_back(HeaderLine("User-Agent", kDefaultUserAgent));
  }
  // Becomes true only when a configured Authorization is really sent. If it was held back from a
  // foreign host, credentials in that host's own URL can still be used below.
  bool authorization = false;
  for (const auto& [name, value] : request.headers) {
    if (IsOwnHeader(name)) continue;
    if (!same_host && IsSensitiveHeader(name)) continue;
    if (name == "Authorization") authorization = true;
    lines.push_back(HeaderLine(name, value));
  }
  if (!authorization && url.user()) {
    // A user without a password is encoded with the colon kept, so "bob" becomes "bob:" before
    // Base64.
    lines.push_back("Authorization: Basic " +
                    Base64Encode(*url.user() + ":" + url.password().value_or("")));
  }
  if (referer != nullptr && !FindHeader(request, "Referer")) {
    lines.push_back(HeaderLine("Referer", *referer));
  }
  // libcurl adds these by itself unless told otherwise; only configured ones are sent.
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!FindHeader(request, name)) lines.push_back(std::string(name) + ":");
  }
  return lines;
}

}  // namespace

// Owns one easy handle and cleans it up exactly once, which is why copying is deleted. `easy` is
// null if libcurl could not create it; Acquire checks for that. `key` and `idle_since` get their
// values in Release.
struct DeliveryClient::Handle {
  CURL* easy = nullptr;
  std::string key;
  Clock::time_point idle_since;

  Handle() : easy(curl_easy_init()) {}
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

DeliveryClient::DeliveryClient(DeliveryClientOptions options) : options_(std::move(options)) {
  EnsureCurlGlobalInit();
  // Started in the constructor body, when the options, mutex and pool that the thread uses already
  // exist.
  expirer_ = std::jthread([this](std::stop_token stop) { ExpireIdle(std::move(stop)); });
}

DeliveryClient::~DeliveryClient() {
  // The stop request wakes ExpireIdle from its wait, and the join ensures the thread has finished
  // with the pool before the members are destroyed.
  expirer_.request_stop();
  if (expirer_.joinable()) expirer_.join();
}

size_t DeliveryClient::IdleConnections() const {
  MutexLock lock(mu_);
  return idle_.size();
}

DeliveryClient::HandlePtr DeliveryClient::Acquire(const std::string& key) {
  {
    MutexLock lock(mu_);
    // Searches from the newest end, so the most recently used match is reused and older ones are
    // left to expire.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key == key) {
        HandlePtr handle = std::move(*it);
        // A reverse iterator's base() points one element further on, so stepping once first gives
        // the forward iterator to the matched element itself.
        idle_.erase(std::next(it).base());
        return handle;
      }
    }
  }
  HandlePtr handle = std::make_unique<Handle>();
  if (handle->easy == nullptr) return nullptr;
  return handle;
}

void DeliveryClient::Release(HandlePtr handle, std::string key) {
  if (!handle) return;
  std::vector<HandlePtr> closing;  // closed outside the lock
  handle->key = std::move(key);
  handle->idle_since = Clock::now();
  {
    MutexLock lock(mu_);
    // Refers to the string inside the heap object, so it survives the move into idle_. It also
    // survives eviction of this very handle, because `closing` keeps evicted handles alive until
    // the function returns.
    const std::string& host_key = handle->key;
    idle_.push_back(std::move(handle));
    size_t same_host = 0;
    for (const HandlePtr& idle : idle_) same_host += idle->key == host_key ? 1 : 0;
    // Evicts from the oldest end. With a limit of 2, releasing a third handle under the same key
    // closes the one idle longest; with a limit of 0 the handle just released is closed too.
    for (auto it = idle_.begin();
         it != idle_.end() && same_host > options_.limits.max_idle_per_host;) {
      if ((*it)->key == host_key) {
        closing.push_back(std::move(*it));
        it = idle_.erase(it);
        --same_host;
      } else {
        ++it;
      }
    }
    while (idle_.size() > options_.limits.max_idle) {
      closing.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
  }
}

void DeliveryClient::ExpireIdle(std::stop_token stop) {
  MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    // A connection that becomes idle later expires later than anything waited for here, so
    // releasing one never needs to wake this loop.
    const Clock::time_point expiry = idle_.empty()
                                         ? Clock::now() + options_.limits.idle_timeout
                                         : idle_.front()->idle_since + options_.limits.idle_timeout;
    if (idle_.empty() || Clock::now() < expiry) {
      // Releases mu_ while it waits and holds it again on return.
      stop_wakeup_.wait_until(lock.native(), stop, expiry, [] { return false; });
      // Starts over instead of closing the front at once, since Acquire may have taken it during
      // the wait.
      continue;
    }
    HandlePtr expired = std::move(idle_.front());
    idle_.erase(idle_.begin());
    lock.Unlock();
    expired.reset();
    lock.Lock();
  }
}

Result<DeliveryResponse> DeliveryClient::Post(const DeliveryRequest& request) {
  // Fixed once for the whole attempt. If the limit is 15 s and the first request takes 6 s, the
  // request after a redirect gets the remaining 9 s.
  const Clock::time_point deadline = Clock::now() + options_.limits.timeout;
  const DeliveryLimits& limits = options_.limits;

  const Url* url = &request.url;
  // The loop repeats these URL checks because every redirect brings a new URL; here they make a
  // bad URL get reported ahead of a bad header.
  if (!url->unreachable().empty()) return Fail(url->text(), url->unreachable());
  if (!url->IsHttp()) {
    return Fail(url->text(), "unsupported protocol scheme " + QuoteText(url->scheme()));
  }
  for (const auto& [name, value] : request.headers) {
    if (!IsValidHeaderName(name)) {
      return Fail(url->text(), "invalid header field name " + QuoteText(name));
    }
    if (!IsValidHeaderValue(value)) {
      return Fail(url->text(), "invalid header field value for " + QuoteText(name));
    }
  }
  const bool accept_gzip = !FindHeader(request, "Accept-Encoding") && !FindHeader(request, "Range");
  // Sensitive headers are judged against this first host, not the previous one, so a redirect that
  // leads back to it carries them again.
  const std::string first_host = url->hostname();

  HandlePtr handle;
  std::string key;
  struct ReleaseOnExit {
    DeliveryClient* client;
    HandlePtr& handle;
    std::string& key;
    // Runs on every return, errors included, and before `handle` and `key` are destroyed because
    // it is declared after them. A null handle makes Release do nothing.
    ~ReleaseOnExit() { client->Release(std::move(handle), std::move(key)); }
  } release_on_exit{this, handle, key};

  std::optional<Url> redirected;  // owns the URL of the current request after a redirect
  std::optional<std::string> referer;
  bool post = true;
  for (int request_number = 1;; ++request_number) {
    if (!url->unreachable().empty()) return Fail(url->text(), url->unreachable());
    if (!url->IsHttp()) {
      return Fail(url->text(), "unsupported protocol scheme " + QuoteText(url->scheme()));
    }
    if (url->host().empty()) return Fail(url->text(), "no Host in request URL");

    ExchangePlan plan;
    plan.url = url;
    plan.post = post;
    plan.body = request.body;
    plan.header_lines =
        BuildHeaderLines(request, *url, IsDomainOrSubdomain(url->hostname(), first_host),
                         referer ? &*referer : nullptr);
    if (request.per_request_headers) {
      std::vector<std::pair<std::string, std::string>> fields;
      request.per_request_headers(post ? request.body : std::string_view(), fields);
      for (const auto& [name, value] : fields) plan.header_lines.push_back(HeaderLine(name, value));
    }
    plan.accept_gzip = accept_gzip;
    plan.proxy = options_.proxy.ProxyFor(url->scheme(), url->hostname(), url->EffectivePort());
    plan.ca_file = options_.ca_file;
    plan.address_guard = options_.address_guard ? &*options_.address_guard : nullptr;
    plan.resolve = options_.resolve;
    plan.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    plan.connect_timeout = limits.connect_timeout;
    plan.keep_alive = limits.keep_alive;
    plan.tls_handshake = limits.tls_handshake_timeout;
    plan.expect_continue = limits.expect_continue_timeout;
    plan.idle_timeout = limits.idle_timeout;
    plan.release_status = request.release_status;
    plan.release_drain = limits.release_drain_timeout;

    // The proxy is part of the key, so a handle used through one proxy is not picked for a direct
    // request or for another proxy.
    const std::string next_key = url->scheme() + "://" + url->hostname() + ":" +
                                 std::to_string(url->EffectivePort()) + " " + plan.proxy;
    // Only the first request takes a handle from the pool; redirects go on with the same one,
    // which is finally filed under the key of the last request.
    if (!handle) {
      handle = Acquire(next_key);
      if (!handle) return Fail(url->text(), "out of memory");
    }
    key = next_key;

    ExchangeResult result = RunExchange(handle->easy, plan);
    if (!result.response) return Fail(url->text(), result.error);
    DeliveryResponse& response = *result.response;
    if (!IsRedirectToFollow(response)) return std::move(response);

    const std::string location = *response.Header("Location");
    Result<Url> next = url->Resolve(location);
    if (!next.ok()) {
      return Fail(url->text(), "failed to parse Location header " + QuoteUrl(location) + ": " +
                                   next.error().text());
    }
    // Checked after the response, so with a limit of 10 nine redirects are followed and one
    // answering the tenth request ends the attempt.
    if (request_number >= kMaxRequestsPerAttempt) {
      return Fail(location,
                  "stopped after " + std::to_string(kMaxRequestsPerAttempt) + " redirects");
    }
    // A Referer never leaks an https URL into a plain http request.
    if (url->scheme() == "https" && next->scheme() == "http") {
      referer.reset();
    } else {
      referer = url->WithoutUserinfo();
    }
    // A 307 or 308 leaves `post` as it is, so method and body are repeated. Once false it stays
    // false for later redirects.
    if (response.status == 301 || response.status == 302 || response.status == 303) post = false;
    // Must come after the Referer is taken: from the second redirect on, `url` points into
    // `redirected`, and this assignment overwrites it.
    redirected = std::move(next).value();
    url = &*redirected;
  }
}

}  // namespace whk
