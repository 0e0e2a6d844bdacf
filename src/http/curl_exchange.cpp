#include "http/curl_exchange.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string_view>

#include "http/gzip_decoder.h"
#include "http/header_names.h"
#include "http/response_fields.h"

namespace whk {
namespace {

using Clock = std::chrono::steady_clock;

enum class BodyMode {
  kKeep,     // read for the dump, up to kMaxDumpBodyBytes
  kSlurp,    // redirect: read up to kMaxSlurpBodyBytes and drop
  kRelease,  // matching status: drain up to kMaxSlurpBodyBytes for a short while, drop
};

// State shared with libcurl's callbacks during one perform.
struct Transfer {
  const ExchangePlan* plan = nullptr;
  CURL* easy = nullptr;
  DeliveryResponse response;
  bool have_status = false;
  bool head_done = false;
  size_t head_bytes = 0;
  bool head_too_large = false;
  BodyMode mode = BodyMode::kKeep;
  size_t body_seen = 0;
  bool stopped_by_us = false;  // the body was cut on purpose
  Clock::time_point head_done_at;
  std::optional<Clock::time_point> tls_started;
  bool tls_done = false;
  bool tls_timed_out = false;
  std::optional<GzipDecoder> gunzip;  // set when a kept body is gzip to be decoded
  // The header field lines of the current response as received; parsed into
  // response.headers at the end of the head, unless the response is released.
  std::string field_lines;
  bool fields_parsed = false;
  std::string refused;  // the reason for the first address the guard refused
  // An address the guard allowed was tried: a connection that still fails failed there, for a
  // reason of its own, and the refused addresses were only skipped.
  bool allowed_tried = false;
};

// True when the response's only content coding is gzip: the one coding this client asks
// for and decodes. Any other coding passes through as received.
bool IsGzipOnly(const DeliveryResponse& response) {
  const std::optional<std::string> value = response.Header("Content-Encoding");
  if (!value) return false;
  std::string_view coding = *value;
  while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
    coding.remove_prefix(1);
  }
  while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
    coding.remove_suffix(1);
  }
  if (coding.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(coding[i])) != "gzip"[i]) return false;
  }
  return true;
}

// "HTTP/1.1 201 Created", "HTTP/2 200".
void ParseStatusLine(std::string_view line, DeliveryResponse& response) {
  line.remove_prefix(5);  // "HTTP/"
  const size_t space = line.find(' ');
  const std::string_view version = line.substr(0, space);
  response.version_major = version.empty() ? 0 : version[0] - '0';
  response.version_minor = (version.size() >= 3 && version[1] == '.') ? version[2] - '0' : 0;
  std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
  int status = 0;
  size_t digits = 0;
  while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
    status = status * 10 + (rest[digits] - '0');
    ++digits;
  }
  response.status = status;
  rest.remove_prefix(digits);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  response.reason = std::string(TrimFieldText(rest));
}

std::optional<long long> KnownLength(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->size() > 18) return std::nullopt;
  long long length = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + (c - '0');
  }
  return length;
}

std::optional<std::string> Field(const Transfer& t, std::string_view name) {
  return t.fields_parsed ? t.response.Header(name) : FindResponseField(t.field_lines, name);
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Decides what happens to the body once the final head is complete. Returns false to stop
// the transfer before any body byte is read.
bool OnHeadDone(Transfer& t) {
  t.head_done = true;
  t.head_done_at = Clock::now();
  DeliveryResponse& r = t.response;
  const bool release = t.plan->release_status && *t.plan->release_status == r.status;
  // A released response goes back with its status alone: nobody reads its fields, so they
  // are not taken apart (a redirect's are, for its Location).
  if (!release || IsRedirectStatus(r.status)) {
    ParseResponseFields(t.field_lines, r.headers);
    t.fields_parsed = true;
  }
  if (IsRedirectToFollow(r)) {
    t.mode = BodyMode::kSlurp;
  } else if (release) {
    t.mode = BodyMode::kRelease;
  } else {
    t.mode = BodyMode::kKeep;
    if (t.plan->accept_gzip && IsGzipOnly(r)) t.gunzip.emplace();
  }
  if (t.mode != BodyMode::kKeep) {
    const std::optional<long long> length = KnownLength(Field(t, "Content-Length"));
    if (length && *length > static_cast<long long>(kMaxSlurpBodyBytes) &&
        !Field(t, "Content-Encoding")) {
      t.stopped_by_us = true;
      return false;
    }
  }
  return true;
}

size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (t.head_done) return bytes;  // trailer fields: not part of the dump
  t.head_bytes += bytes;
  if (t.head_bytes > kMaxResponseHeadBytes) {
    t.head_too_large = true;
    return 0;
  }
  const std::string_view line(data, bytes);
  if (line.substr(0, 5) == "HTTP/") {
    t.response = DeliveryResponse();
    t.response.request_method = t.plan->post ? "POST" : "GET";
    ParseStatusLine(line, t.response);
    t.field_lines.clear();
    t.fields_parsed = false;
    t.have_status = true;
    return bytes;
  }
  if (!t.have_status) return bytes;
  if (TrimFieldText(line).empty()) {
    if (t.response.status >= 100 && t.response.status <= 199) {
      t.have_status = false;  // an interim response; the real one follows
      return bytes;
    }
    return OnHeadDone(t) ? bytes : 0;
  }
  // Kept as received; taken apart once the head is complete, if anybody needs the fields.
  t.field_lines.append(line);
  return bytes;
}

size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (t.mode == BodyMode::kKeep && t.gunzip) {
    switch (t.gunzip->Feed(std::string_view(data, bytes), &t.response.body, kMaxDumpBodyBytes)) {
      case GzipDecoder::Status::kMore:
      case GzipDecoder::Status::kEnd:
        return bytes;
      case GzipDecoder::Status::kFull:
        t.response.truncated = true;
        t.stopped_by_us = true;
        return 0;
      case GzipDecoder::Status::kBroken:
        return 0;  // the body cannot be read: no dump
    }
  }
  if (t.mode == BodyMode::kKeep) {
    const size_t room = kMaxDumpBodyBytes - t.response.body.size();
    if (bytes > room) {
      t.response.body.append(data, room);
      t.response.truncated = true;
      t.stopped_by_us = true;
      return 0;
    }
    t.response.body.append(data, bytes);
    return bytes;
  }
  t.body_seen += bytes;
  if (t.body_seen > kMaxSlurpBodyBytes) {
    t.stopped_by_us = true;
    return 0;
  }
  return bytes;
}

int ProgressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const Clock::time_point now = Clock::now();
  if (t.tls_started && !t.tls_done) {
    curl_off_t app_connect = 0;
    curl_easy_getinfo(t.easy, CURLINFO_APPCONNECT_TIME_T, &app_connect);
    if (app_connect > 0 || t.have_status) {
      t.tls_done = true;
    } else if (now - *t.tls_started >= t.plan->tls_handshake) {
      t.tls_timed_out = true;
      return 1;
    }
  }
  if (t.head_done && t.mode == BodyMode::kRelease &&
      now - t.head_done_at >= t.plan->release_drain) {
    t.stopped_by_us = true;
    return 1;
  }
  return 0;
}

// Called when a new TLS connection is about to shake hands.
CURLcode TlsContextCallback(CURL*, void*, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.tls_started = Clock::now();
  t.tls_done = false;
  return CURLE_OK;
}

// Opens the socket of every connection attempt, after the address guard allowed the exact
// address libcurl is about to connect to (each address of a name in turn, or the proxy's).
curl_socket_t OpenSocketCallback(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.plan->address_guard->Allows(&address->addr)) {
    if (t.refused.empty()) t.refused = RefusedAddressReason(&address->addr);
    return CURL_SOCKET_BAD;
  }
  t.allowed_tried = true;
  return ::socket(address->family, address->socktype, address->protocol);
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends `line` to `list`; false, with `list` unchanged, when out of memory.
bool Append(SlistPtr& list, const std::string& line) {
  curl_slist* appended = curl_slist_append(list.get(), line.c_str());
  if (appended == nullptr) return false;
  if (!list) list.reset(appended);  // a list keeps its head
  return true;
}
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

long Millis(std::chrono::milliseconds value) {
  return static_cast<long>(value.count() < 1 ? 1 : value.count());
}

}  // namespace

bool IsRedirectToFollow(const DeliveryResponse& response) {
  if (!IsRedirectStatus(response.status)) return false;
  const std::optional<std::string> location = response.Header("Location");
  return location && !location->empty();
}

ExchangeResult RunExchange(void* handle, const ExchangePlan& plan) {
  CURL* easy = static_cast<CURL*>(handle);
  Transfer t;
  t.plan = &plan;
  t.easy = easy;

  std::unique_ptr<CURLU, UrlDeleter> url(plan.url->NewTransferHandle());
  SlistPtr headers;
  for (const std::string& line : plan.header_lines) {
    if (!Append(headers, line)) return ExchangeResult{std::nullopt, "out of memory"};
  }
  if (plan.accept_gzip && !Append(headers, "Accept-Encoding: gzip")) {
    return ExchangeResult{std::nullopt, "out of memory"};
  }
  SlistPtr resolve;
  for (const std::string& entry : plan.resolve) {
    if (!Append(resolve, entry)) return ExchangeResult{std::nullopt, "out of memory"};
  }
  if (!url) return ExchangeResult{std::nullopt, "out of memory"};

  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_CURLU, url.get());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  if (plan.post) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(plan.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, plan.body.empty() ? "" : plan.body.data());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  // gzip is asked for by a header line of our own and decoded here, so that a body in any
  // other coding reaches the caller as received.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!plan.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, plan.ca_file.c_str());
  // An explicit empty proxy turns off libcurl's own reading of the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, plan.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, Millis(plan.timeout));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Millis(plan.connect_timeout));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  const long keep_alive_seconds =
      std::max<long>(1, static_cast<long>(plan.keep_alive.count() / 1000));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, keep_alive_seconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, keep_alive_seconds);
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(plan.expect_continue));
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                   std::max<long>(1, static_cast<long>(plan.idle_timeout.count() / 1000)));
  curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, TlsContextCallback);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &t);
  if (plan.address_guard != nullptr) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenSocketCallback);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  }
  if (resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());

  const CURLcode code = curl_easy_perform(easy);
  // No pointer into this exchange (buffers, lists, callback state) may stay in the reusable
  // handle; a reset keeps its live connection.
  curl_easy_reset(easy);

  ExchangeResult result;
  if (t.head_done && !t.head_too_large) {
    // A gzip body that ends before its last member is complete cannot be read either.
    t.response.body_read = (code == CURLE_OK && (!t.gunzip || t.gunzip->complete())) ||
                           (t.response.truncated && t.stopped_by_us);
    t.response.decoded = t.gunzip.has_value();
    if (!t.response.body_read) t.response.body.clear();
    result.response = std::move(t.response);
    return result;
  }
  if (t.tls_timed_out) {
    result.error = "TLS handshake timeout";
  } else if (t.head_too_large) {
    result.error = "response header fields too large";
  } else if (!t.refused.empty() && !t.allowed_tried && code == CURLE_COULDNT_CONNECT) {
    // Every address was refused: the first one names the setting that refused them.
    result.error = t.refused;
  } else {
    result.error = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT) {
      result.error += " (Client.Timeout exceeded while awaiting headers)";
    }
  }
  return result;
}

}  // namespace whk
