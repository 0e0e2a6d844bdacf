/*
 * Tests the address guard through its public functions. Address and Networks turn literals into
 * socket addresses and parsed networks, which the tables of the first two tests run through Allows
 * and Parse. The classification test asks two guards about every row, one with no allowed networks
 * and one with a few, so a row shows both the block and its exception. The last test checks the
 * wording of the refusal reason.
 */
#include "http/address_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

namespace whk {
namespace {

// A socket address for an IPv4 or IPv6 literal, as libcurl hands it to its open-socket hook.
sockaddr_storage Address(const std::string& text) {
  // Both pointers view the same zeroed storage, and the family is set only once a parse has told
  // which layout applies.
  sockaddr_storage storage{};
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(443);
  } else {
    // An ASSERT cannot be used in a function that returns a value, so a bad literal is reported
    // and the helper still returns an IPv6 address.
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(443);
  }
  return storage;
}

// A text that does not parse fails the test but is left out of the result, so an empty optional is
// never dereferenced.
std::vector<IpNetwork> Networks(std::initializer_list<const char*> texts) {
  std::vector<IpNetwork> networks;
  for (const char* text : texts) {
    const std::optional<IpNetwork> network = IpNetwork::Parse(text);
    EXPECT_TRUE(network) << text;
    if (network) networks.push_back(*network);
  }
  return networks;
}

// Each blocked range at its edges and just outside them, in both families and in the mapped
// form, with and without an allowed network that holds the address.
TEST(AddressGuardTest, ClassifiesAddresses) {
  const AddressGuard strict;
  const AddressGuard allowing(
      Networks({"127.0.0.2/32", "10.20.0.0/16", "fd00:1::/32", "::ffff:192.168.7.0/120"}));
  const struct {
    const char* address;
    bool strict;
    bool allowing;
  } cases[] = {
      // Unspecified.
      {"0.0.0.0", false, false},
      {"0.255.255.255", false, false},
      {"1.0.0.0", true, true},
      {"::", false, false},
      // Loopback.
      {"127.0.0.1", false, false},
      {"127.0.0.2", false, true},
      {"127.0.0.3", false, false},
      {"127.255.255.255", false, false},
      {"126.255.255.255", true, true},
      {"128.0.0.0", true, true},
      {"::1", false, false},
      {"::2", true, true},
      // Private.
      {"10.0.0.0", false, false},
      {"10.255.255.255", false, false},
      {"10.20.3.4", false, true},
      {"10.21.0.0", false, false},
      {"9.255.255.255", true, true},
      {"11.0.0.0", true, true},
      {"172.16.0.0", false, false},
      {"172.31.255.255", false, false},
      {"172.15.255.255", true, true},
      {"172.32.0.0", true, true},
      {"192.168.0.0", false, false},
      {"192.168.255.255", false, false},
      {"192.168.7.9", false, true},
      {"192.167.255.255", true, true},
      {"192.169.0.0", true, true},
      // Carrier-grade NAT.
      {"100.64.0.0", false, false},
      {"100.127.255.255", false, false},
      {"100.63.255.255", true, true},
      {"100.128.0.0", true, true},
      // Link-local, with the metadata service.
      {"169.254.169.254", false, false},
      {"169.254.0.0", false, false},
      {"169.254.255.255", false, false},
      {"169.253.255.255", true, true},
      {"169.255.0.0", true, true},
      {"fe80::1", false, false},
      {"febf:ffff::1", false, false},
      {"fe7f:ffff::1", true, true},
      {"fec0::1", true, true},
      // Unique-local.
      {"fc00::", false, false},
      {"fdff:ffff:ffff::1", false, false},
      {"fd00:1:2::3", false, true},
      {"fd00:2::3", false, false},
      {"fbff:ffff::1", true, true},
      {"fe00::1", true, true},
      // Public.
      {"93.184.216.34", true, true},
      {"8.8.8.8", true, true},
      {"2001:db8::1", true, true},
      {"2606:4700::1111", true, true},
      // IPv4-mapped IPv6: checked as the IPv4 address it maps.
      {"::ffff:127.0.0.1", false, false},
      {"::ffff:127.0.0.2", false, true},
      {"::ffff:169.254.169.254", false, false},
      {"::ffff:10.1.2.3", false, false},
      {"::ffff:0.0.0.0", false, false},
      {"::ffff:192.168.7.1", false, true},
      {"::ffff:8.8.8.8", true, true},
  };
  // The checks in this loop are EXPECTs, so one wrong row does not hide the rows after it; the
  // trace names the address that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const sockaddr_storage address = Address(c.address);
    EXPECT_EQ(strict.Allows(reinterpret_cast<const sockaddr*>(&address)), c.strict);
    EXPECT_EQ(allowing.Allows(reinterpret_cast<const sockaddr*>(&address)), c.allowing);
  }

  // Only IP addresses are classified; any other family is refused.
  sockaddr_storage unix_address{};
  // Only the family is set, which is enough: Allows returns false on it before reading any address
  // bytes.
  unix_address.ss_family = AF_UNIX;
  EXPECT_FALSE(allowing.Allows(reinterpret_cast<const sockaddr*>(&unix_address)));
  EXPECT_FALSE(allowing.Allows(nullptr));

  // An allowed network wider than a blocked range allows all of it, written in either form.
  for (const char* network : {"0.0.0.0/0", "::ffff:0.0.0.0/96"}) {
    SCOPED_TRACE(network);
    const AddressGuard wide(Networks({network}));
    for (const char* text : {"127.0.0.1", "10.0.0.1", "::ffff:169.254.169.254"}) {
      const sockaddr_storage address = Address(text);
      EXPECT_TRUE(wide.Allows(reinterpret_cast<const sockaddr*>(&address))) << text;
    }
    const sockaddr_storage loopback6 = Address("::1");
    // Even the widest IPv4 network does not lift an IPv6 block, since Contains returns false as
    // soon as the families differ.
    EXPECT_FALSE(wide.Allows(reinterpret_cast<const sockaddr*>(&loopback6)));
  }
}

// Accepted rows are compared through Text(), so they also pin the normal form: a lone address
// gains its full prefix length, letters become lower case and a mapped network is printed as IPv4.
// Refused rows cover prefix syntax, prefix range, host bits and malformed addresses.
TEST(AddressGuardTest, ParsesNetworks) {
  const struct {
    const char* text;
    const char* network;  // its Text(), or nullptr when the text must be refused
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"127.0.0.2/32", "127.0.0.2/32"},
      {"127.0.0.2", "127.0.0.2/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"172.16.0.0/12", "172.16.0.0/12"},
      {"fd00::/8", "fd00::/8"},
      {"FD00:0::/8", "fd00::/8"},
      {"::1", "::1/128"},
      {"::/0", "::/0"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      // The shortest mapped network: all of IPv4, not an IPv6 network.
      {"::ffff:0.0.0.0/96", "0.0.0.0/0"},
      {"::fffe:0.0.0.0/96", "::fffe:0:0/96"},
      {"::ffff:127.0.0.2", "127.0.0.2/32"},
      {"10.1.2.3/8", nullptr},  // host bits set
      {"10.0.0.0/33", nullptr},
      {"fd00::/129", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"10.0.0.0/+8", nullptr},
      {"10.0.0.0/8/8", nullptr},
      {"10.0.0/8", nullptr},
      {"10.0.0.256/32", nullptr},
      {"010.0.0.0/8", nullptr},
      {"fe80::1%eth0", nullptr},
      {"[::1]/128", nullptr},
      {"localhost", nullptr},
      {" 10.0.0.0/8", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<IpNetwork> network = IpNetwork::Parse(c.text);
    if (c.network == nullptr) {
      // The message is evaluated only when the expectation fails, that is, when network holds a
      // value, so the dereference is valid.
      EXPECT_FALSE(network) << network->Text();
    } else {
      // Must be an ASSERT, because the next line dereferences network; a failure here ends the
      // test without running the remaining rows.
      ASSERT_TRUE(network);
      EXPECT_EQ(network->Text(), c.network);
    }
  }
}

TEST(AddressGuardTest, NamesTheRefusedAddress) {
  for (const char* text : {"127.0.0.1", "::1", "::ffff:10.0.0.1", "fe80::1"}) {
    const sockaddr_storage address = Address(text);
    EXPECT_EQ(RefusedAddressReason(reinterpret_cast<const sockaddr*>(&address)),
              "address " + std::string(text) + " is not allowed (delivery.blockPrivateNetworks)");
  }
}

}  // namespace
}  // namespace whk
