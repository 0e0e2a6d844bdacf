#include "queue/broker_address.h"

#include <gtest/gtest.h>

#include <string>

namespace whk {
namespace {

struct AddressCase {
  const char* name;
  std::string user, pass, url;
  // Either the expected parse...
  std::string host;
  int port = 0;
  std::string parsed_user, parsed_pass, vhost;
  // ...or the exact error text.
  std::string error;
};

const AddressCase kAddressCases[] = {
    {"host and port", "guest", "guest", "rabbit:5672", "rabbit", 5672, "guest", "guest", "/", ""},
    {"host only takes port 5672", "guest", "guest", "rabbit", "rabbit", 5672, "guest", "guest", "/",
     ""},
    {"empty URL and credentials", "", "", "", "localhost", 5672, "", "", "/", ""},
    {"empty port is absent", "u", "p", "rabbit:", "rabbit", 5672, "u", "p", "/", ""},
    {"path keeps its trailing slash", "guest", "guest", "rabbit:5672/sales", "rabbit", 5672,
     "guest", "guest", "sales/", ""},
    {"URL ending in slash gives root vhost", "guest", "guest", "rabbit:5672/", "rabbit", 5672,
     "guest", "guest", "/", ""},
    {"path is percent-decoded", "u", "p", "rabbit/sa%6Ces", "rabbit", 5672, "u", "p", "sales/", ""},
    {"password escapes are decoded", "us%3Aer", "p%41ss", "h:1", "h", 1, "us:er", "pAss", "/", ""},
    {"at sign in the password", "guest", "p@ss", "h:5672", "h", 5672, "guest", "p@ss", "/", ""},
    {"all allowed punctuation", "a-._~!$&'()*+,;=", "b:c", "h", "h", 5672,
     "a-._~!$&'()*+,;=", "b:c", "/", ""},
    {"bracketed IPv6 host", "u", "p", "[::1]:5673", "::1", 5673, "u", "p", "/", ""},
    {"largest 32-bit port", "u", "p", "h:2147483647", "h", 2147483647, "u", "p", "/", ""},
    {"query and fragment ignored", "u", "p", "h:1/v?x=1#y", "h", 1, "u", "p", "v", ""},

    {"space in the password", "guest", "pa ss", "rabbit:5672", "", 0, "", "", "",
     "URI must not contain whitespace"},
    {"space in the URL", "guest", "guest", "rab bit", "", 0, "", "", "",
     "URI must not contain whitespace"},
    {"bad escape in the password", "guest", "s3%zz", "rabbit:5672", "", 0, "", "", "",
     "parse \"amqp://guest:***@rabbit:5672/\": invalid percent-escape in user information"},
    {"truncated escape in the user", "gu%4", "x", "rabbit", "", 0, "", "", "",
     "parse \"amqp://gu%4:***@rabbit/\": invalid percent-escape in user information"},
    {"slash in the password ends the authority", "guest", "se/cret", "rabbit:5672", "", 0, "", "",
     "", "parse \"amqp://guest:***@rabbit:5672/\": invalid character in password"},
    {"hash in the password starts a fragment", "guest", "se#cret", "rabbit:5672", "", 0, "", "", "",
     "parse \"amqp://guest:***@rabbit:5672/\": invalid character in password"},
    {"question mark in the password starts a query", "guest", "se?cret", "rabbit:5672", "", 0, "",
     "", "", "parse \"amqp://guest:***@rabbit:5672/\": invalid character in password"},
    {"digits then slash in the password never become a port", "guest", "12/x", "rabbit:5672", "", 0,
     "", "", "", "parse \"amqp://guest:***@rabbit:5672/\": invalid character in password"},
    {"slash in the user name", "gu/est", "pw", "rabbit", "", 0, "", "", "",
     "parse \"amqp://gu/est:***@rabbit/\": invalid character in user name"},
    {"hash in the user name", "gu#est", "pw", "rabbit", "", 0, "", "", "",
     "parse \"amqp://gu#est:***@rabbit/\": invalid character in user name"},
    {"slash in both names is reported for the user name", "a/b", "c/d", "rabbit", "", 0, "", "", "",
     "parse \"amqp://a/b:***@rabbit/\": invalid character in user name"},
    {"character not allowed in user information", "gu<est", "secret", "rabbit", "", 0, "", "", "",
     "parse \"amqp://gu<est:***@rabbit/\": invalid character in user information"},
    {"port not all digits", "u", "secret", "rabbit:56x72", "", 0, "", "", "",
     "parse \"amqp://u:***@rabbit:56x72/\": invalid port"},
    {"unclosed IPv6 bracket", "u", "secret", "[::1:5672", "", 0, "", "", "",
     "parse \"amqp://u:***@[::1:5672/\": missing ']' in host"},
    {"text after IPv6 bracket", "u", "secret", "[::1]x", "", 0, "", "", "",
     "parse \"amqp://u:***@[::1]x/\": unexpected text after ']' in host"},
    {"bad escape in the path", "u", "secret", "rabbit/%zz", "", 0, "", "", "",
     "parse \"amqp://u:***@rabbit/%zz/\": invalid percent-escape in path"},
    {"control character", "u", "sec\tret", "rabbit", "", 0, "", "", "",
     "parse \"amqp://u:***@rabbit/\": invalid control character in URI"},
    {"quote in the URL is escaped in the message", "u", "secret", "rab\"bit:x", "", 0, "", "", "",
     "parse \"amqp://u:***@rab\\\"bit:x/\": invalid port"},
    {"port beyond 32 bits", "u", "secret", "rabbit:99999999999", "", 0, "", "", "",
     "invalid port number: value out of range"},
};

class BrokerAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(BrokerAddressTest, ParsesOrFailsWithExactText) {
  const AddressCase& c = GetParam();
  const BrokerAddress address = BrokerAddress::Build(c.user, c.pass, c.url);
  EXPECT_EQ(address.text(), "amqp://" + c.user + ":" + c.pass + "@" + c.url + "/");
  const Result<ParsedBrokerAddress> parsed = ParseBrokerAddress(address);
  if (!c.error.empty()) {
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text(), c.error);
    if (c.pass.size() > 3) {
      EXPECT_EQ(parsed.error().text().find(c.pass), std::string::npos) << "password shown";
    }
    return;
  }
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->scheme, "amqp");
  EXPECT_EQ(parsed->host, c.host);
  EXPECT_EQ(parsed->port, c.port);
  EXPECT_EQ(parsed->user, c.parsed_user);
  EXPECT_EQ(parsed->password, c.parsed_pass);
  EXPECT_EQ(parsed->vhost, c.vhost);
}

INSTANTIATE_TEST_SUITE_P(Table, BrokerAddressTest, ::testing::ValuesIn(kAddressCases),
                         [](const ::testing::TestParamInfo<AddressCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(BrokerAddress, RedactedHidesThePasswordWhateverItHolds) {
  EXPECT_EQ(BrokerAddress::Build("guest", "guest", "h:1").Redacted(), "amqp://guest:***@h:1/");
  EXPECT_EQ(BrokerAddress::Build("guest", "", "h:1").Redacted(), "amqp://guest:***@h:1/");
  EXPECT_EQ(BrokerAddress::Build("a:b", "c@d/e", "h").Redacted(), "amqp://a:b:***@h/");
}

TEST(BrokerAddress, JoinHostPortBracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("rabbit", 5672), "rabbit:5672");
  EXPECT_EQ(JoinHostPort("::1", 5672), "[::1]:5672");
  EXPECT_EQ(JoinHostPort("", 1), ":1");
}

}  // namespace
}  // namespace whk
