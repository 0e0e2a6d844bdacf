/*
 * Decodes a small fixed gzip member whole, split, cut short and capped, checking the returned
 * status, the output and complete().
 */
#include "http/gzip_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace whk {
namespace {

// gzip -n of "hello gzip\n".
const std::string kMember(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c\xe0\x02"
    "\x00\x39\x7c\x63\x56\x0b\x00\x00\x00",
    31);

TEST(GzipDecoderTest, DecodesPieceByPieceAndMembersBackToBack) {
  GzipDecoder decoder;
  std::string out;
  // Two members make 62 bytes. Feeding them singly stops at every possible split, including the
  // border where the decoder has to reset for the second member.
  const std::string body = kMember + kMember;
  for (size_t i = 0; i < body.size(); ++i) {
    const GzipDecoder::Status status = decoder.Feed(body.substr(i, 1), &out, 1000);
    ASSERT_NE(status, GzipDecoder::Status::kBroken) << i;
  }
  EXPECT_TRUE(decoder.complete());
  EXPECT_EQ(out, "hello gzip\nhello gzip\n");
}

TEST(GzipDecoderTest, IncompleteBrokenAndCapped) {
  EXPECT_TRUE(GzipDecoder().complete()) << "an empty body is whole";
  {
    GzipDecoder decoder;
    std::string out;
    // Twenty of the 31 bytes end inside the member, so more input is due.
    EXPECT_EQ(decoder.Feed(kMember.substr(0, 20), &out, 1000), GzipDecoder::Status::kMore);
    EXPECT_FALSE(decoder.complete());
  }
  {
    GzipDecoder decoder;
    std::string out;
    EXPECT_EQ(decoder.Feed("not gzip!", &out, 1000), GzipDecoder::Status::kBroken);
  }
  {
    GzipDecoder decoder;
    std::string out;
    // The member holds 11 bytes of text, so a limit of 5 cuts it after "hello".
    EXPECT_EQ(decoder.Feed(kMember, &out, 5), GzipDecoder::Status::kFull);
    EXPECT_EQ(out, "hello");
  }
}

}  // namespace
}  // namespace whk
