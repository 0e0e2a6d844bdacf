/*
 * Reads proxy variables and decides for each request whether it goes through a proxy. ProxyFor
 * picks the proxy by scheme, normalises the host, lets loopback hosts connect directly, and then
 * tries the no_proxy entries until one covers the host. EntryMatches tests an entry as a wildcard,
 * a range, an address and finally a name, in that order. Addresses are compared as 16 bytes, which
 * lets IPv4 and IPv6 share the same code.
 */
#include "http/proxy_settings.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace whk {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped into IPv6), or none.
std::optional<std::vector<unsigned char>> ParseIp(std::string_view text) {
  // inet_pton doesn't accept the brackets that surround an IPv6 address in a URL.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // inet_pton needs a terminating NUL, which a string_view doesn't promise.
  const std::string copy(text);
  unsigned char bytes[16] = {};
  in_addr v4;
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    // Gives the form ::ffff:a.b.c.d: ten zero bytes, two of 0xff, then the four address bytes,
    // already in network order.
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes + 12, &v4, 4);
    return std::vector<unsigned char>(bytes, bytes + 16);
  }
  if (inet_pton(AF_INET6, copy.c_str(), bytes) == 1) {
    return std::vector<unsigned char>(bytes, bytes + 16);
  }
  return std::nullopt;
}

bool IsIpv4Mapped(const std::vector<unsigned char>& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool IsLoopback(std::string_view host) {
  if (host == "localhost") return true;
  const std::optional<std::vector<unsigned char>> ip = ParseIp(host);
  if (!ip) return false;
  if (IsIpv4Mapped(*ip)) return (*ip)[12] == 127;
  // The only other loopback address is ::1, fifteen zero bytes and a one.
  for (int i = 0; i < 15; ++i) {
    if ((*ip)[i] != 0) return false;
  }
  return (*ip)[15] == 1;
}

bool PrefixMatches(const std::vector<unsigned char>& ip, const std::vector<unsigned char>& net,
                   int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // The last byte may count in part: with 12 bits, byte 0 is compared under 0xff and byte 1
    // under 0xf0. With 0 bits the loop doesn't run and every address matches.
    const int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// True when one NO_PROXY entry covers host:port (host in lower case, without brackets).
bool EntryMatches(std::string_view entry, std::string_view host, int port) {
  if (entry == "*") return true;
  const std::optional<std::vector<unsigned char>> host_ip = ParseIp(host);
  const size_t slash = entry.find('/');
  if (slash != std::string_view::npos) {
    const std::optional<std::vector<unsigned char>> net = ParseIp(entry.substr(0, slash));
    const std::string bits_text(entry.substr(slash + 1));
    if (!net || !host_ip || bits_text.empty() ||
        bits_text.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    int bits = std::atoi(bits_text.c_str());
    if (IsIpv4Mapped(*net)) bits += 96;
    return bits <= 128 && PrefixMatches(*host_ip, *net, bits);
  }
  // Whole addresses must be tried before the port is split off, or the last colon of "fd00::1"
  // would be taken for a port separator.
  if (const std::optional<std::vector<unsigned char>> ip = ParseIp(entry)) {
    return host_ip && *ip == *host_ip;
  }
  // A name, an IPv6 address in brackets, or either with ":port".
  std::string_view name = entry;
  const size_t colon = entry.rfind(':');
  // A colon with a "]" after it lies inside a bracketed address and starts no port.
  if (colon != std::string_view::npos && entry.find(']', colon) == std::string_view::npos) {
    const std::string port_text(entry.substr(colon + 1));
    if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string::npos ||
        std::atoi(port_text.c_str()) != port) {
      return false;
    }
    name = entry.substr(0, colon);
    if (const std::optional<std::vector<unsigned char>> ip = ParseIp(name)) {
      return host_ip && *ip == *host_ip;
    }
  }
  bool subdomains_only = false;
  if (name.substr(0, 2) == "*.") {
    // Only the star goes, so "*.example.com" continues as ".example.com" and takes the next branch
    // too.
    name.remove_prefix(1);
  }
  if (name.substr(0, 1) == ".") {
    name.remove_prefix(1);
    subdomains_only = true;
  }
  if (name.empty()) return false;
  if (host == name) return !subdomains_only;
  // The character before the suffix must be a dot: "api.example.com" is covered by "example.com",
  // but "badexample.com" is not. The size check keeps that index in range.
  return host.size() > name.size() && host.substr(host.size() - name.size()) == name &&
         host[host.size() - name.size() - 1] == '.';
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment(
    const std::function<const char*(const char*)>& getenv) {
  auto get = [&](const char* name) -> std::string {
    const char* value = getenv ? getenv(name) : std::getenv(name);
    // Unset and empty variables both become "", which is why an empty upper-case variable falls
    // back to the lower-case one.
    return value ? value : "";
  };
  auto first = [&](const char* upper, const char* lower) {
    std::string value = get(upper);
    return value.empty() ? get(lower) : value;
  };
  ProxySettings settings;
  settings.http_proxy =
      get("REQUEST_METHOD").empty() ? first("HTTP_PROXY", "http_proxy") : get("http_proxy");
  settings.https_proxy = first("HTTPS_PROXY", "https_proxy");
  settings.no_proxy = first("NO_PROXY", "no_proxy");
  return settings;
}

std::string ProxySettings::ProxyFor(std::string_view scheme, std::string_view host,
                                    int port) const {
  const std::string& proxy = scheme == "https" ? https_proxy : http_proxy;
  if (proxy.empty()) return "";
  std::string name = Lower(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  // A fully qualified "example.com." is matched like "example.com". This precedes the loopback
  // test so that "localhost." is recognised too.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (IsLoopback(name)) return "";
  std::string_view entries = no_proxy;
  while (!entries.empty()) {
    const size_t comma = entries.find(',');
    // The host is already in lower case, so lowering the entry makes the match ignore case.
    const std::string entry = Lower(Trim(entries.substr(0, comma)));
    entries = comma == std::string_view::npos ? std::string_view() : entries.substr(comma + 1);
    if (!entry.empty() && EntryMatches(entry, name, port)) return "";
  }
  return proxy;
}

}  // namespace whk
