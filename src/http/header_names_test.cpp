/*
 * Checks the header helpers against fixed inputs: spelling of names, validity of names and values,
 * and the search for a token in a list.
 */
#include "http/header_names.h"

#include <gtest/gtest.h>

namespace whk {
namespace {

TEST(CanonicalHeaderNameTest, Table) {
  // The rows cover repeated, leading and trailing dashes, and characters without letter case: in
  // "1a-b" the digit takes the upper-case turn, so the "a" stays small. An underscore or dot
  // doesn't start a new word.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"x-api-key", "X-Api-Key"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-token", "X-Token"},
      {"X-TOKEN", "X-Token"},
      {"x--y-", "X--Y-"},
      {"x_y.z", "X_y.z"},
      {"1a-b", "1a-B"},
      {"-lead", "-Lead"},
      // Not valid header names: used unchanged.
      {"bad name", "bad name"},
      {"x-api-key:", "x-api-key:"},
      {"caf\xc3\xa9-x", "caf\xc3\xa9-x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderName(c.in), c.out) << c.in;
}

TEST(HeaderValidityTest, NamesAndValues) {
  EXPECT_TRUE(IsValidHeaderName("X-Api-Key"));
  EXPECT_TRUE(IsValidHeaderName("!#$%&'*+-.^_`|~09az"));
  // Each name breaks the rule in one way: empty, or holding a separator or control character.
  for (const char* name : {"", "Bad Name", "X:Y", "X\r\nY", "(x)", "x\"", "x/y", "x@y"}) {
    EXPECT_FALSE(IsValidHeaderName(name)) << name;
  }
  EXPECT_TRUE(IsValidHeaderValue(""));
  EXPECT_TRUE(IsValidHeaderValue("a b\tc \xc3\xa9 ~!"));
  // The explicit length 3 keeps the NUL inside "a\0b"; without it the string would end after "a"
  // and be valid.
  for (std::string value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"),
                            std::string("a\rb"), std::string("a\0b", 3), std::string("\x7f")}) {
    EXPECT_FALSE(IsValidHeaderValue(value)) << value;
  }
}

TEST(HeaderValueHasTokenTest, Table) {
  EXPECT_TRUE(HeaderValueHasToken("close", "close"));
  EXPECT_TRUE(HeaderValueHasToken("keep-alive, Close", "close"));
  EXPECT_TRUE(HeaderValueHasToken(" gzip ,chunked", "chunked"));
  EXPECT_FALSE(HeaderValueHasToken("closed", "close"));
  EXPECT_FALSE(HeaderValueHasToken("", "close"));
}

}  // namespace
}  // namespace whk
