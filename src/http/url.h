// Url: a parsed endpoint or redirect target.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct Curl_URL;  // libcurl's parsed URL (CURLU)

namespace whk {

// An absolute URL. http and https URLs are parsed into their parts (RFC 3986 syntax);
// any other text keeps only its scheme (lower case, empty when there is none) so that
// sending it can fail with "unsupported protocol scheme". Immutable after creation and
// safe to read from several threads.
class Url {
 public:
  // Parses `text`. Fails only for an http or https URL that does not parse, with
  // "parse " + the quoted text (password masked) + ": " + the reason. An http(s) URL of
  // valid syntax that no request can be sent to (no host, a port above 65535) parses; it
  // has no parts and unreachable() says why.
  static Result<Url> Parse(std::string_view text);
  // Parse, remembering the URLs it parsed well (up to a few hundred distinct texts of at most
  // kMaxRememberedTextBytes each): a process that sends to the same endpoints again and again
  // parses each once and gets a copy afterwards. A longer text is parsed every time, so that
  // texts taken from jobs cannot make the table large. Same results as Parse; thread-safe.
  static Result<Url> ParseRemembered(std::string_view text);
  static constexpr size_t kMaxRememberedTextBytes = 2048;
  // True when ParseRemembered holds a parse of exactly `text` (for tests).
  static bool IsRemembered(std::string_view text);

  // The target of `reference` (a Location value) taken relative to this URL. Fails with
  // the reason alone.
  Result<Url> Resolve(std::string_view reference) const;

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept;
  Url& operator=(Url&&) noexcept;
  ~Url();

  // The URL as given to Parse, or as written out after Resolve.
  const std::string& text() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  bool IsHttp() const { return handle_ != nullptr; }
  // Why no request can be sent to this http(s) URL; empty for every other URL.
  const std::string& unreachable() const { return unreachable_; }
  // The host as written in the URL (IPv6 addresses in brackets); empty when none.
  const std::string& host() const { return host_; }
  // The host in lower case without brackets, for comparisons.
  std::string hostname() const;
  // The port as written, empty when the URL gives none.
  const std::string& port() const { return port_; }
  // The port, or the scheme's default port.
  int EffectivePort() const;
  // The Host header's value: the host, with ":" + port when the URL gives one.
  std::string HostHeader() const;
  // Decoded user information; user() has a value exactly when the URL has user information.
  const std::optional<std::string>& user() const { return user_; }
  const std::optional<std::string>& password() const { return password_; }
  // The URL without user information and fragment (the form a Referer shows).
  std::string WithoutUserinfo() const;
  // A fresh libcurl handle for this URL without user information and fragment, owned by the
  // caller (free with curl_url_cleanup). Only for http(s) URLs.
  Curl_URL* NewTransferHandle() const;

 private:
  struct HandleDeleter {
    void operator()(Curl_URL* handle) const;
  };
  using Handle = std::unique_ptr<Curl_URL, HandleDeleter>;

  struct RememberedUrls;  // ParseRemembered's table
  Url() = default;
  // Reads the parts out of handle_; returns the reason when a part is unusable.
  Error LoadParts();

  std::string text_;
  std::string scheme_;
  Handle handle_;
  std::string host_;
  std::string port_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::string unreachable_;
};

// How an endpoint may be printed or used as a label: none when it does not parse; else without
// anything that may be user information, whatever the parser made of the text: when the text
// has an "@" after its scheme, everything between "://" and the last "@" is left out (a path
// holding "@" loses more than its user information, never less), otherwise the parsed URL
// without user information and fragment.
std::optional<std::string> PrintableUrl(std::string_view endpoint);

}  // namespace whk
