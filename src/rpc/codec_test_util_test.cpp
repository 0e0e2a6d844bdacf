// The notation of byte strings used by the record codec's tests.
#include "support/codec_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace whk::testing {

namespace {

TEST(CodecTestUtil, ReadsHexAndQuotedTexts) {
  EXPECT_EQ(Wire(R"(0A 0c 00 07 "eventos")"), std::string("\x0a\x0c\x00\x07"
                                                          "eventos",
                                                          11));
  EXPECT_EQ(HexOf(std::string("\x00\xff\x7f", 3)), "00 FF 7F");
}

}  // namespace
}  // namespace whk::testing
