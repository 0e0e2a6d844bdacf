/*
 * Pins down the exact output of the base helpers: JSON string escaping, base64 in both directions,
 * error wrapping and system error texts. The larger tests walk a table of inputs and expected
 * results, and print the case at hand when a check fails. Error texts are compared in full, byte
 * positions included, so rewording a message breaks a test here. The tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "base/error.h"
#include "base/json_string.h"
#include "base/system_error.h"

namespace whk {
namespace {

// AppendJsonString adds to the string it is given, so starting from an empty one leaves just the
// quoted text.
std::string Json(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

TEST(JsonString, EscapesAsTheStoredFormatRequires) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain /\x7f", "\"plain /\x7f\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\b\f\x01\x1f\0", 5), R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"e<1>&2", R"("e\u003c1\u003e\u00262")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // Invalid bytes: lone continuation, truncated sequence, overlong, surrogate, > U+10FFFF.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Json(c.input), c.expected) << c.expected;
}

TEST(Base64, RoundTripsAndPads) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("a"), "YQ==");
  EXPECT_EQ(Base64EncodeNoPadding("a"), "YQ");
  EXPECT_EQ(Base64EncodeNoPadding("ab"), "YWI");
  EXPECT_EQ(Base64EncodeNoPadding("abcd"), "YWJjZA");
  // These bytes split into 62, 63 and 60, so the case covers both non-alphanumeric symbols of the
  // alphabet.
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  for (std::string text : {"", "a", "ab", "abc", "abcd", "\xff\x00\x10"}) {
    Result<std::string> decoded = Base64Decode(Base64Encode(text));
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(*decoded, text);
  }
}

TEST(Base64, DecodeSkipsLineBreaksAndReportsTheFirstBadByte) {
  // The failing rows each reach a different check: "YWJ" ends inside a quantum, "Y===" pads too
  // early, "YQ=" lacks its second '=', and "YWI=YWJj" goes on after the padding.
  struct Case {
    std::string input;
    std::string expected;  // decoded bytes, or the error text
    bool ok;
  } cases[] = {
      {"YW\r\nJj", "abc", true},
      {"YQ==\n", "a", true},
      {"YWJ", "illegal base64 data at input byte 0", false},
      {"YWJjYQ", "illegal base64 data at input byte 4", false},
      {"YQ=", "illegal base64 data at input byte 3", false},
      {"YQ=x", "illegal base64 data at input byte 2", false},
      {"Y===", "illegal base64 data at input byte 1", false},
      {"YW*j", "illegal base64 data at input byte 2", false},
      {"YWI=YWJj", "illegal base64 data at input byte 4", false},
  };
  for (const Case& c : cases) {
    Result<std::string> decoded = Base64Decode(c.input);
    if (c.ok) {
      // ASSERT leaves the whole test on failure, which keeps the next line from dereferencing a
      // failed result.
      ASSERT_TRUE(decoded.ok()) << c.input << ": " << decoded.error().text();
      EXPECT_EQ(*decoded, c.expected);
    } else {
      ASSERT_FALSE(decoded.ok()) << c.input;
      EXPECT_EQ(decoded.error().text(), c.expected) << c.input;
    }
  }
}

TEST(Error, WrapKeepsCauseAndNoneStaysNone) {
  Error inner = Error::New("dial failed");
  Error outer = Error::Wrap("Failed to send message: ", inner);
  EXPECT_EQ(outer.text(), "Failed to send message: dial failed");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "dial failed");
  // Wrapping no error gives no error, so a caller can wrap an outcome without testing it first.
  EXPECT_FALSE(Error::Wrap("x", Error()));
}

TEST(SystemError, LowerCaseDescriptions) {
  // The error number is passed in rather than read from errno, so no real failure is needed to
  // test the text.
  EXPECT_EQ(PathErrorText("open", "webhooks.yaml", ENOENT),
            "open webhooks.yaml: no such file or directory");
  EXPECT_EQ(SystemErrorText(EACCES), "permission denied");
  EXPECT_EQ(SystemErrorText(ECONNREFUSED), "connection refused");
}

}  // namespace
}  // namespace whk
