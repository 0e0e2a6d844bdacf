/*
 * Pins the exact text of quoted strings, broker errors and consumer tags with literal
 * expectations, without needing a broker. The tag tests cover both the pure function, given a name
 * and number, and the process-wide sequence behind it.
 */
#include "queue/broker_error.h"

#include <gtest/gtest.h>

#include <string>

#include "queue/consumer_tag.h"

namespace whk {
namespace {

TEST(QuoteText, EscapesQuotesBackslashesAndNonPrintables) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"esc\x1b", "\"esc\\x1b\""},
      {"del\x7f", "\"del\\x7f\""},
      {"\xce\xb2 and \xc3\xa9", "\"\xce\xb2 and \xc3\xa9\""},  // printable UTF-8 kept
      {"bad \xff byte", "\"bad \\xff byte\""},
      {"cut \xce", "\"cut \\xce\""},
      {"c1 \xc2\x85", "\"c1 \\u0085\""},
      {"'single' quotes", "\"'single' quotes\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.out) << c.in;
}

TEST(BrokerErrorText, PrintsCodeAndQuotedReason) {
  EXPECT_EQ(BrokerErrorText(403, kReasonLoginRefused),
            "Exception (403) Reason: \"username or password not allowed\"");
  EXPECT_EQ(NotOpenError().text(), "Exception (504) Reason: \"channel/connection is not open\"");
  EXPECT_EQ(BrokerError(406, "PRECONDITION_FAILED - inequivalent arg 'durable'").text(),
            "Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg 'durable'\"");
}

TEST(ConsumerTag, NameThenSequenceWithShortNameWhenTooLong) {
  EXPECT_EQ(MakeConsumerTag("/usr/bin/webhooks", 1), "ctag-/usr/bin/webhooks-1");
  EXPECT_EQ(MakeConsumerTag("./webhooks", 42), "ctag-./webhooks-42");
  // 5 + 248 + 2 = 255 bytes still fits; one more byte switches to the short name.
  const std::string fits(248, 'a');
  EXPECT_EQ(MakeConsumerTag(fits, 1), "ctag-" + fits + "-1");
  EXPECT_EQ(MakeConsumerTag(fits + "a", 1), "ctag-rabbitmq-c-1");
  // The short name replaces only the name; the sequence number stays.
  EXPECT_EQ(MakeConsumerTag(std::string(300, 'x'), 12), "ctag-rabbitmq-c-12");
}

TEST(ConsumerTag, SequenceGrowsByOnePerTagWithTheInvocationName) {
  const std::string& name = InvocationName();
  ASSERT_NE(name.find("queue_unit_tests"), std::string::npos) << name;
  const std::string first = NextConsumerTag();
  const std::string prefix = "ctag-" + name + "-";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  // Other tests in this process may already have drawn tags, so the starting number is read back
  // rather than assumed to be 1.
  const int n = std::stoi(first.substr(prefix.size()));
  EXPECT_GE(n, 1);
  EXPECT_EQ(NextConsumerTag(), prefix + std::to_string(n + 1));
}

}  // namespace
}  // namespace whk
