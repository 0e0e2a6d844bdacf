// AddressGuard: which IP addresses a delivery may connect to.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace whk {

// An IPv4 or IPv6 network: an address with its host bits zero and a prefix length. An
// IPv4-mapped IPv6 network (::ffff:a.b.c.d/96 and longer) is held as the IPv4 network it
// maps, since mapped addresses are checked as their IPv4 address. Immutable value.
class IpNetwork {
 public:
  // "10.0.0.0/8", "fd00::/8", or an address alone ("127.0.0.2", "::1") for the network of
  // that one address. None for anything else: a malformed address or prefix, a prefix
  // longer than the address, host bits set ("10.1.2.3/8"), a zone ("fe80::1%eth0").
  static std::optional<IpNetwork> Parse(std::string_view text);

  // "10.0.0.0/8", "fd00::/8"; a mapped network as its IPv4 form.
  std::string Text() const;

  bool operator==(const IpNetwork&) const = default;

 private:
  friend class AddressGuard;
  IpNetwork() = default;
  // True when `bytes` (4 bytes for IPv4, 16 for IPv6) lies in this network.
  bool Contains(bool v4, const std::array<uint8_t, 16>& bytes) const;

  bool v4_ = true;
  std::array<uint8_t, 16> bytes_{};  // IPv4 in the first 4 bytes
  int prefix_ = 0;
};

// Refuses the addresses through which a delivery could reach the sender's own networks:
// unspecified (0.0.0.0/8, ::), loopback (127.0.0.0/8, ::1), private (10.0.0.0/8,
// 172.16.0.0/12, 192.168.0.0/16), carrier-grade NAT (100.64.0.0/10), link-local
// (169.254.0.0/16 with the 169.254.169.254 metadata service, fe80::/10) and unique-local
// (fc00::/7), unless one of the allowed networks holds the address. An IPv4-mapped IPv6
// address (::ffff:a.b.c.d) is checked as its IPv4 address. Every other IP address is
// allowed; a socket address of any other family is refused. Immutable; safe to share.
class AddressGuard {
 public:
  explicit AddressGuard(std::vector<IpNetwork> allowed = {}) : allowed_(std::move(allowed)) {}

  // `address` points to a complete sockaddr_in or sockaddr_in6 (or another family's address,
  // which is refused).
  bool Allows(const sockaddr* address) const;

  const std::vector<IpNetwork>& allowed() const { return allowed_; }

  bool operator==(const AddressGuard&) const = default;

 private:
  std::vector<IpNetwork> allowed_;
};

// The address alone, as connected: "127.0.0.1", "::1", "::ffff:10.0.0.1".
std::string AddressText(const sockaddr* address);

// The reason a refused attempt reports: "address 127.0.0.1 is not allowed
// (delivery.blockPrivateNetworks)", naming the setting an operator turns it on with.
std::string RefusedAddressReason(const sockaddr* address);

}  // namespace whk
