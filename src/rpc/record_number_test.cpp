// The number forms: unsigned, signed and floating point, in both directions.
#include "rpc/record_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "support/codec_test_util.h"

namespace whk {
namespace {

using testing::HexOf;
using testing::Wire;

std::string Uint(uint64_t v) {
  std::string out;
  AppendUint(out, v);
  return out;
}

std::string Int(int64_t v) {
  std::string out;
  AppendInt(out, v);
  return out;
}

// A value up to 127 is its own single byte. A larger one is preceded by a byte holding the negated
// count of the big-endian bytes that follow, without leading zeros: 256 is 01 00, two bytes, so
// the count is -2, or FE.
TEST(RecordNumbers, UnsignedForms) {
  const struct {
    uint64_t value;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "FF 80"},
      {255, "FF FF"},
      {256, "FE 01 00"},
      {65535, "FE FF FF"},
      {65536, "FD 01 00 00"},
      {4294967296, "FB 01 00 00 00 00"},
      {UINT64_MAX, "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexOf(Uint(c.value)), c.bytes) << c.value;
    const std::string reader_bytes = Wire(c.bytes);
    ContentReader reader(reader_bytes);
    // Starts at 1 so that the row for 0 passes only if ReadUint really stores its result.
    uint64_t back = 1;
    ASSERT_FALSE(reader.ReadUint(&back)) << c.bytes;
    EXPECT_EQ(back, c.value);
    EXPECT_TRUE(reader.empty());
  }
}

// The sign travels in the lowest bit: the value is shifted left by one, and a negative one is
// complemented first and gets the bit set. For -65 the complement is 64, shifted 128, with the bit
// 129, hence FF 81. INT64_MIN thus fits as eight FF bytes without being negated.
TEST(RecordNumbers, SignedForms) {
  const struct {
    int64_t value;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {1, "02"},
      {-1, "01"},
      {2, "04"},
      {63, "7E"},
      {-64, "7F"},
      {64, "FF 80"},
      {-65, "FF 81"},
      {65, "FF 82"},
      {-64 - 1, "FF 81"},
      {INT64_MAX, "F8 FF FF FF FF FF FF FF FE"},
      {INT64_MIN, "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexOf(Int(c.value)), c.bytes) << c.value;
    const std::string reader_bytes = Wire(c.bytes);
    ContentReader reader(reader_bytes);
    int64_t back = 1;
    ASSERT_FALSE(reader.ReadInt(&back)) << c.bytes;
    EXPECT_EQ(back, c.value);
  }
}

// The eight bytes of the double are reversed and sent as an unsigned integer, so the zero low
// bytes of a short fraction become leading zeros and drop out. 17.0 is 0x4031000000000000,
// reversed 0x3140, hence FE 31 40.
TEST(RecordNumbers, FloatsTravelWithTheirBytesReversed) {
  const struct {
    double value;
    const char* bytes;
  } cases[] = {
      {0.0, "00"},       {1.0, "FE F0 3F"},
      {2.0, "40"},       {-2.0, "FF C0"},
      {0.5, "FE E0 3F"}, {17.0, "FE 31 40"},
      {1.5, "FE F8 3F"}, {std::numeric_limits<double>::infinity(), "FE F0 7F"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat(out, c.value);
    EXPECT_EQ(HexOf(out), c.bytes) << c.value;
    const std::string reader_bytes = Wire(c.bytes);
    ContentReader reader(reader_bytes);
    double back = 0;
    ASSERT_FALSE(reader.ReadFloat(&back));
    EXPECT_EQ(back, c.value);
  }
  // 0.1 has no zero bytes to drop, so it covers the full eight-byte form; the comparison is exact
  // because the bits are carried unrounded.
  std::string out;
  AppendFloat(out, 0.1);
  ContentReader reader(out);
  double back = 0;
  ASSERT_FALSE(reader.ReadFloat(&back));
  EXPECT_EQ(back, 0.1);
}

// F7 announces 9 bytes and 80 announces 128, more than the 8 a uint64_t holds. The row "80" has
// nothing after its count, which shows that the range is checked before the input size.
TEST(RecordNumbers, ReceivedFormsThatAreAcceptedOrRefused) {
  const struct {
    const char* bytes;
    uint64_t value;
    const char* error;
  } cases[] = {
      {"FE 00 05", 5, ""},  // leading zero bytes are accepted
      {"F8 00 00 00 00 00 00 00 01", 1, ""},
      {"FF 05", 5, ""},  // a short value in the long form
      {"F7 00 00 00 00 00 00 00 00 00", 0, "record: encoded unsigned integer out of range"},
      {"80", 0, "record: encoded unsigned integer out of range"},
      {"FE 01", 0, "record: invalid uint data length 2: exceeds input size 1"},
      {"F8", 0, "record: invalid uint data length 8: exceeds input size 0"},
      {"", 0, "record: decode: value runs past the end of the message"},
  };
  for (const auto& c : cases) {
    const std::string reader_bytes = Wire(c.bytes);
    ContentReader reader(reader_bytes);
    uint64_t v = 0;
    Error error = reader.ReadUint(&v);
    EXPECT_EQ(error.text(), c.error) << c.bytes;
    // For refused rows the value column is only a filler and is not compared.
    if (!error) {
      EXPECT_EQ(v, c.value) << c.bytes;
    }
  }
}

TEST(RecordNumbers, CountedBytesNeverRunPastTheContent) {
  std::string_view bytes;
  const std::string ok_bytes = Wire(R"(03 "abc" 01)");
  ContentReader ok(ok_bytes);
  ASSERT_FALSE(ok.ReadCounted("text", &bytes));
  EXPECT_EQ(bytes, "abc");
  EXPECT_EQ(ok.remaining(), 1u);
  // The length is INT64_MAX, where a bounds check that added it to a position could overflow.
  const std::string huge_bytes = Wire(R"(F8 7F FF FF FF FF FF FF FF "abc")");
  ContentReader huge(huge_bytes);
  EXPECT_EQ(huge.ReadCounted("text", &bytes).text(),
            "record: bad text slice length: 9223372036854775807");
  // One more than the three bytes present, the smallest excess; the name passed in appears in the
  // error text.
  const std::string short_by_one_bytes = Wire(R"(04 "abc")");
  ContentReader short_by_one(short_by_one_bytes);
  EXPECT_EQ(short_by_one.ReadCounted("bytes", &bytes).text(), "record: bad bytes slice length: 4");
}

}  // namespace
}  // namespace whk
