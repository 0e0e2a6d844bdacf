// ProxySettings: which proxy, if any, a request goes through.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace whk {

// The proxy policy read from the environment once. Immutable; safe to share.
//   http URLs:  HTTP_PROXY, else http_proxy (HTTP_PROXY is ignored when REQUEST_METHOD is
//               set: in a CGI-like environment it may come from a request's Proxy header);
//   https URLs: HTTPS_PROXY, else https_proxy;
//   exceptions: NO_PROXY, else no_proxy: comma-separated entries, each "*" (every host), an
//               IP address, a CIDR range, or a host name with an optional ":port"
//               ("example.com" covers it and its subdomains, ".example.com" and
//               "*.example.com" only the subdomains).
// localhost and loopback addresses never go through a proxy.
struct ProxySettings {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  // Reads the variables through `getenv` (the process environment when left empty).
  static ProxySettings FromEnvironment(
      const std::function<const char*(const char*)>& getenv = nullptr);

  // The proxy for a request to scheme://host:port (host without brackets, any case), or
  // empty for a direct connection.
  std::string ProxyFor(std::string_view scheme, std::string_view host, int port) const;
};

}  // namespace whk
