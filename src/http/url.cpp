#include "http/url.h"

#include <curl/curl.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "http/curl_global.h"
#include "http/url_text.h"

namespace whk {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The RFC 3986 scheme at the start of `text` in lower case, or empty when there is none.
std::string SchemeOf(std::string_view text) {
  if (text.empty() || !IsAlpha(text[0])) return "";
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      std::string scheme(text.substr(0, i));
      for (char& s : scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      return scheme;
    }
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return "";
}

// Percent-encodes blanks and non-ASCII bytes after the authority, which the URL parser
// refuses or would pass on raw into the request line.
std::string EscapeUnsafeBytes(std::string_view text) {
  size_t start = 0;
  const size_t authority = text.find("//");
  if (authority != std::string_view::npos && text.find_first_of("/?#") == authority) {
    start = text.find_first_of("/?#", authority + 2);
    if (start == std::string_view::npos) start = text.size();
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(text.substr(0, start));
  for (size_t i = start; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == ' ' || b >= 0x80) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

// A part of `handle` as text, or none when the URL lacks it.
std::optional<std::string> GetPart(CURLU* handle, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  std::string text(value);
  curl_free(value);
  return text;
}

std::string Reason(CURLUcode code) { return curl_url_strerror(code); }

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The reason when a "%" in `text` is not followed by two hexadecimal digits. An escape in
// the user information is not quoted: it may hold part of the password.
std::optional<std::string> BadEscape(std::string_view text) {
  const size_t authority = text.find("//");
  size_t userinfo_end = 0;
  if (authority != std::string_view::npos && text.find_first_of("/?#") == authority) {
    const std::string_view rest =
        text.substr(authority + 2, text.find_first_of("/?#", authority + 2) - authority - 2);
    const size_t at = rest.rfind('@');
    if (at != std::string_view::npos) userinfo_end = authority + 2 + at;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      i += 2;
      continue;
    }
    if (i < userinfo_end) return "invalid URL escape in user information";
    return "invalid URL escape " + QuoteText(text.substr(i, 3));
  }
  return std::nullopt;
}

// The port text of an http(s) URL's authority, empty when it gives none.
std::string_view PortText(std::string_view text) {
  const size_t authority = text.find("//");
  if (authority == std::string_view::npos) return {};
  std::string_view hostport =
      text.substr(authority + 2, text.find_first_of("/?#", authority + 2) - authority - 2);
  const size_t at = hostport.rfind('@');
  if (at != std::string_view::npos) hostport.remove_prefix(at + 1);
  const size_t bracket = hostport.rfind(']');
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return {};
  }
  return hostport.substr(colon + 1);
}

// Why a URL that the parser refused with `code` is still valid syntax that no request can
// be sent to; none when it is a syntax error.
std::optional<std::string> UnreachableReason(std::string_view text, CURLUcode code) {
  if (code == CURLUE_NO_HOST) return "no Host in request URL";
  if (code == CURLUE_BAD_PORT_NUMBER) {
    const std::string_view port = PortText(text);
    if (port.empty()) return std::nullopt;
    for (char c : port) {
      if (!IsDigit(c)) return std::nullopt;
    }
    return "dial tcp: address " + std::string(port) + ": invalid port";
  }
  return std::nullopt;
}

}  // namespace

void Url::HandleDeleter::operator()(Curl_URL* handle) const { curl_url_cleanup(handle); }

Url::Url(const Url& other)
    : text_(other.text_),
      scheme_(other.scheme_),
      handle_(other.handle_ ? curl_url_dup(other.handle_.get()) : nullptr),
      host_(other.host_),
      port_(other.port_),
      user_(other.user_),
      password_(other.password_),
      unreachable_(other.unreachable_) {}

Url& Url::operator=(const Url& other) {
  if (this != &other) *this = Url(other);
  return *this;
}

struct Url::RememberedUrls {
  Mutex mu;
  std::unordered_map<std::string, Url> urls GUARDED_BY(mu);

  static RememberedUrls& Get() {
    // Never destroyed: a sender may still run while the process exits.
    static auto* const table = new RememberedUrls();
    return *table;
  }
};

Result<Url> Url::ParseRemembered(std::string_view text) {
  // Endpoints come from the configuration, but a job may name any: the table is emptied when
  // it fills up rather than grown, and a long text is never kept: at most kMaxRemembered
  // entries, each the size of a text of at most kMaxRememberedTextBytes, whatever jobs name.
  constexpr size_t kMaxRemembered = 256;
  if (text.size() > kMaxRememberedTextBytes) return Parse(text);
  RememberedUrls* const table = &RememberedUrls::Get();
  const std::string key(text);
  {
    MutexLock lock(table->mu);
    if (const auto it = table->urls.find(key); it != table->urls.end()) return Url(it->second);
  }
  Result<Url> parsed = Parse(text);
  if (parsed.ok()) {
    MutexLock lock(table->mu);
    if (table->urls.size() >= kMaxRemembered) table->urls.clear();
    table->urls.emplace(key, *parsed);
  }
  return parsed;
}

bool Url::IsRemembered(std::string_view text) {
  RememberedUrls& table = RememberedUrls::Get();
  MutexLock lock(table.mu);
  return table.urls.contains(std::string(text));
}

Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

Result<Url> Url::Parse(std::string_view text) {
  EnsureCurlGlobalInit();
  Url url;
  url.text_ = std::string(text);
  url.scheme_ = SchemeOf(text);
  if (url.scheme_ != "http" && url.scheme_ != "https") return url;
  url.handle_.reset(curl_url());
  if (!url.handle_) return Error::New("parse " + QuoteUrl(text) + ": out of memory");
  if (std::optional<std::string> reason = BadEscape(text)) {
    return Error::New("parse " + QuoteUrl(text) + ": " + *reason);
  }
  const std::string escaped = EscapeUnsafeBytes(text);
  CURLUcode code =
      curl_url_set(url.handle_.get(), CURLUPART_URL, escaped.c_str(), CURLU_PATH_AS_IS);
  if (code != CURLUE_OK) {
    if (std::optional<std::string> reason = UnreachableReason(text, code)) {
      url.handle_.reset();
      url.unreachable_ = std::move(*reason);
      return url;
    }
    return Error::New("parse " + QuoteUrl(text) + ": " + Reason(code));
  }
  if (Error error = url.LoadParts()) {
    return Error::New("parse " + QuoteUrl(text) + ": " + error.text());
  }
  return url;
}

Result<Url> Url::Resolve(std::string_view reference) const {
  if (!SchemeOf(reference).empty() || !handle_) {
    Result<Url> absolute = Parse(reference);
    if (!absolute.ok()) {
      // Keep only the reason: the caller quotes the reference itself.
      const std::string& text = absolute.error().text();
      const std::string prefix = "parse " + QuoteUrl(reference) + ": ";
      return Error::New(text.substr(text.rfind(prefix, 0) == 0 ? prefix.size() : 0));
    }
    return absolute;
  }
  Url url;
  url.handle_.reset(curl_url_dup(handle_.get()));
  if (!url.handle_) return Error::New("out of memory");
  if (std::optional<std::string> reason = BadEscape(reference)) return Error::New(*reason);
  const std::string escaped = EscapeUnsafeBytes(reference);
  const CURLUcode code = curl_url_set(url.handle_.get(), CURLUPART_URL, escaped.c_str(), 0);
  if (code != CURLUE_OK) return Error::New(Reason(code));
  std::optional<std::string> text = GetPart(url.handle_.get(), CURLUPART_URL);
  if (!text) return Error::New("out of memory");
  url.text_ = std::move(*text);
  url.scheme_ = SchemeOf(url.text_);
  if (Error error = url.LoadParts()) return error;
  return url;
}

Error Url::LoadParts() {
  CURLU* handle = handle_.get();
  host_ = GetPart(handle, CURLUPART_HOST).value_or("");
  port_ = GetPart(handle, CURLUPART_PORT).value_or("");
  user_ = GetPart(handle, CURLUPART_USER, CURLU_URLDECODE);
  password_ = GetPart(handle, CURLUPART_PASSWORD, CURLU_URLDECODE);
  if (password_ && !user_) user_ = "";
  return Error();
}

std::string Url::hostname() const {
  std::string name = host_;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

int Url::EffectivePort() const {
  if (!port_.empty()) return std::stoi(port_);
  return scheme_ == "https" ? 443 : 80;
}

std::string Url::HostHeader() const { return port_.empty() ? host_ : host_ + ":" + port_; }

std::string Url::WithoutUserinfo() const {
  if (!handle_) return text_;
  Handle copy(NewTransferHandle());
  if (!copy) return "";
  return GetPart(copy.get(), CURLUPART_URL).value_or("");
}

Curl_URL* Url::NewTransferHandle() const {
  CURLU* copy = curl_url_dup(handle_.get());
  if (copy == nullptr) return nullptr;
  curl_url_set(copy, CURLUPART_USER, nullptr, 0);
  curl_url_set(copy, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(copy, CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(copy, CURLUPART_FRAGMENT, nullptr, 0);
  return copy;
}

std::optional<std::string> PrintableUrl(std::string_view endpoint) {
  Result<Url> url = Url::Parse(endpoint);
  if (!url.ok()) return std::nullopt;
  const size_t at = endpoint.rfind('@');
  if (at == std::string_view::npos) return url->WithoutUserinfo();
  const size_t scheme = endpoint.find("://");
  const size_t rest = scheme != std::string_view::npos && scheme < at ? scheme + 3 : 0;
  const std::string_view after = endpoint.substr(at + 1);
  return std::string(endpoint.substr(0, rest)).append(after.substr(0, after.find('#')));
}

}  // namespace whk
