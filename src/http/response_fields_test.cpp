#include "http/response_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace whk {
namespace {

// Field lines as endpoints send them, well and badly: each parsed field, and what the lookup of
// a released response finds for the fields that decide how its body is drained.
TEST(ResponseFields, ParseAndLookUpFieldLinesAsReceived) {
  const std::string lines =
      "content-length:  12 \r\n"
      "X-Folded: first\r\n"
      " second\t\r\n"
      "no colon here\r\n"
      "Content-Encoding:gzip\n"
      "CONTENT-LENGTH: 99\r\n"
      "Empty:\r\n"
      "last-without-line-end: x";
  std::vector<ResponseHeader> headers;
  ParseResponseFields(lines, headers);
  EXPECT_EQ(headers, (std::vector<ResponseHeader>{{"Content-Length", "12"},
                                                  {"X-Folded", "first second"},
                                                  {"Content-Encoding", "gzip"},
                                                  {"Content-Length", "99"},
                                                  {"Empty", ""},
                                                  {"Last-Without-Line-End", "x"}}));
  EXPECT_EQ(FindResponseField(lines, "Content-Length"), "12");
  EXPECT_EQ(FindResponseField(lines, "Content-Encoding"), "gzip");
  EXPECT_EQ(FindResponseField(lines, "X-Folded"), "first");
  EXPECT_EQ(FindResponseField(lines, "Retry-After"), std::nullopt);
  // A continuation line before any field has nothing to continue.
  headers.clear();
  ParseResponseFields(" stray: value\r\nA: b\r\n", headers);
  EXPECT_EQ(headers, (std::vector<ResponseHeader>{{"Stray", "value"}, {"A", "b"}}));
  EXPECT_EQ(FindResponseField(" stray: value\r\n", "Stray"), std::nullopt);
}

}  // namespace
}  // namespace whk
