/*
 * Decides whether a socket address may be connected to. Allows reduces a sockaddr to a family flag
 * and 16 raw bytes, then tests them against a fixed blocked list and, on a hit, against the
 * guard's own allowed networks. Parse builds the networks of both lists, and it and Allows turn
 * mapped IPv6 into IPv4 the same way, so Contains can compare families and bytes directly.
 */
#include "http/address_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace whk {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const std::array<uint8_t, 16>& bytes) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

// A prefix length: one to three decimal digits, at most `max`.
std::optional<int> ParsePrefix(std::string_view text, int max) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// The networks refused unless allowed, as the class comment lists them.
const std::vector<IpNetwork>& BlockedNetworks() {
  static const std::vector<IpNetwork> blocked = [] {
    std::vector<IpNetwork> networks;
    for (const char* text :
         {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
          "172.16.0.0/12", "192.168.0.0/16", "::/128", "::1/128", "fe80::/10", "fc00::/7"}) {
      // The dereference relies on every literal above parsing, so a new entry must have its host
      // bits zero.
      networks.push_back(*IpNetwork::Parse(text));
    }
    return networks;
  }();
  return blocked;
}

}  // namespace

std::optional<IpNetwork> IpNetwork::Parse(std::string_view text) {
  const size_t slash = text.find('/');
  // inet_pton needs a terminated string, hence the copy; without a slash, substr takes the whole
  // text.
  const std::string address(text.substr(0, slash));
  IpNetwork network;
  if (inet_pton(AF_INET, address.c_str(), network.bytes_.data()) == 1) {
    network.v4_ = true;
  } else if (inet_pton(AF_INET6, address.c_str(), network.bytes_.data()) == 1) {
    network.v4_ = false;
  } else {
    return std::nullopt;
  }
  const int bits = network.v4_ ? 32 : 128;
  network.prefix_ = bits;
  if (slash != std::string_view::npos) {
    const std::optional<int> prefix = ParsePrefix(text.substr(slash + 1), bits);
    if (!prefix) return std::nullopt;
    network.prefix_ = *prefix;
  }
  // Host bits must be zero: "10.1.2.3/8" is more likely a typing slip than a wish to allow
  // all of 10.0.0.0/8.
  for (int bit = network.prefix_; bit < bits; ++bit) {
    if (network.bytes_[bit / 8] & (0x80 >> (bit % 8))) return std::nullopt;
  }
  if (!network.v4_ && network.prefix_ >= 96 && IsMapped(network.bytes_)) {
    // A fresh zeroed array leaves the 12 unused bytes zero, so the defaulted == matches the same
    // network parsed from its IPv4 form.
    std::array<uint8_t, 16> v4{};
    std::copy(network.bytes_.begin() + 12, network.bytes_.end(), v4.begin());
    network.bytes_ = v4;
    network.v4_ = true;
    network.prefix_ -= 96;
  }
  return network;
}

std::string IpNetwork::Text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4_ ? AF_INET : AF_INET6, bytes_.data(), buffer, sizeof buffer);
  return std::string(buffer) + "/" + std::to_string(prefix_);
}

bool IpNetwork::Contains(bool v4, const std::array<uint8_t, 16>& bytes) const {
  if (v4 != v4_) return false;
  const int whole = prefix_ / 8;
  if (!std::equal(bytes_.begin(), bytes_.begin() + whole, bytes.begin())) return false;
  const int rest = prefix_ % 8;
  // Needed before bytes[whole] is read: for a /128, whole is 16, one past the end.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (bytes[whole] & mask) == bytes_[whole];
}

bool AddressGuard::Allows(const sockaddr* address) const {
  if (address == nullptr) return false;
  bool v4 = true;
  std::array<uint8_t, 16> bytes{};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(bytes.data(), &in->sin_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(bytes.data(), &in6->sin6_addr, 16);
    if (IsMapped(bytes)) {
      std::array<uint8_t, 16> mapped{};
      std::copy(bytes.begin() + 12, bytes.end(), mapped.begin());
      bytes = mapped;
    } else {
      v4 = false;
    }
  } else {
    return false;
  }
  const auto holds = [&](const IpNetwork& network) { return network.Contains(v4, bytes); };
  const std::vector<IpNetwork>& blocked = BlockedNetworks();
  // The allowed list only lifts a block; it never narrows what is reachable, so an empty list
  // still lets public addresses through.
  if (std::none_of(blocked.begin(), blocked.end(), holds)) return true;
  return std::any_of(allowed_.begin(), allowed_.end(), holds);
}

std::string AddressText(const sockaddr* address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (address != nullptr && address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, buffer,
              sizeof buffer);
    return buffer;
  }
  if (address != nullptr && address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, buffer,
              sizeof buffer);
    return buffer;
  }
  // No address to print: a null pointer reads as family -1.
  return "of family " + std::to_string(address == nullptr ? -1 : address->sa_family);
}

std::string RefusedAddressReason(const sockaddr* address) {
  return "address " + AddressText(address) + " is not allowed (delivery.blockPrivateNetworks)";
}

}  // namespace whk
