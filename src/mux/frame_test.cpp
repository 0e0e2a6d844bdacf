/*
 * Pins the header's byte layout to fixed hex strings and to a second encoder from the test support
 * code, so a change that alters encoder and decoder alike still fails. Further tests feed the
 * decoder invalid values and compare the diagnostic text literally.
 */
#include "mux/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "support/raw_peer.h"

namespace whk {
namespace {

using testing::HexBytes;

// The length is passed to the string because headers contain zero bytes, at which a C string would
// end.
std::string Encoded(const MuxFrameHeader& header) {
  uint8_t out[kMuxHeaderSize];
  EncodeMuxHeader(header, out);
  return std::string(reinterpret_cast<const char*>(out), kMuxHeaderSize);
}

// Stream id 0x01020304 has four different bytes, and length 37856 becomes 00 00 93 e0, so a
// swapped byte or a shifted field shows in the hex.
TEST(MuxFrame, EncodesEveryFrameThisSideSendsByteForByte) {
  struct Case {
    const char* purpose;
    MuxFrameHeader header;
    const char* hex;
  } cases[] = {
      {"accept acknowledgement", MakeMuxHeader(MuxFrameType::kWindowUpdate, kMuxFlagAck, 1, 0),
       "00 01 00 02 00 00 00 01 00 00 00 00"},
      {"window update", MakeMuxHeader(MuxFrameType::kWindowUpdate, 0, 3, 131072),
       "00 01 00 00 00 00 00 03 00 02 00 00"},
      {"data", MakeMuxHeader(MuxFrameType::kData, 0, 0x01020304, 37856),
       "00 00 00 00 01 02 03 04 00 00 93 e0"},
      {"half-close", MakeMuxHeader(MuxFrameType::kWindowUpdate, kMuxFlagFin, 5, 0),
       "00 01 00 04 00 00 00 05 00 00 00 00"},
      {"refusal", MakeMuxHeader(MuxFrameType::kWindowUpdate, kMuxFlagRst, 513, 0),
       "00 01 00 08 00 00 02 01 00 00 00 00"},
      {"keep-alive ping", MakeMuxHeader(MuxFrameType::kPing, kMuxFlagSyn, 0, 0xfffffffe),
       "00 02 00 01 00 00 00 00 ff ff ff fe"},
      {"ping answer", MakeMuxHeader(MuxFrameType::kPing, kMuxFlagAck, 0, 7),
       "00 02 00 02 00 00 00 00 00 00 00 07"},
      {"go-away, protocol error",
       MakeMuxHeader(MuxFrameType::kGoAway, 0, 0, kMuxGoAwayProtocolError),
       "00 03 00 00 00 00 00 00 00 00 00 01"},
      {"SYN of an opened stream", MakeMuxHeader(MuxFrameType::kWindowUpdate, kMuxFlagSyn, 1, 0),
       "00 01 00 01 00 00 00 01 00 00 00 00"},
  };
  for (const Case& c : cases) {
    const std::string bytes = Encoded(c.header);
    EXPECT_EQ(HexBytes(bytes), c.hex) << c.purpose;
    EXPECT_EQ(DecodeMuxHeader(reinterpret_cast<const uint8_t*>(bytes.data())), c.header)
        << c.purpose;
    // The test peer's independent encoder agrees.
    EXPECT_EQ(bytes, testing::RawFrameBytes(c.header.type, c.header.flags, c.header.stream_id,
                                            c.header.length))
        << c.purpose;
  }
}

// Version 7 and type 0xff are outside the protocol, yet must come back unchanged: rejecting them
// is left to the caller, which can then report the raw values.
TEST(MuxFrame, DecodesWhateverArrivesWithoutValidation) {
  // Without the explicit 12 the string would stop at the first zero byte, after nine bytes.
  const std::string raw("\x07\xff\xab\xcd\xff\xff\xff\xff\x80\x00\x00\x01", 12);
  const MuxFrameHeader header = DecodeMuxHeader(reinterpret_cast<const uint8_t*>(raw.data()));
  EXPECT_EQ(header.version, 7);
  EXPECT_EQ(header.type, 0xff);
  EXPECT_EQ(header.flags, 0xabcd);
  EXPECT_EQ(header.stream_id, 0xffffffffu);
  EXPECT_EQ(header.length, 0x80000001u);
}

TEST(MuxFrame, FormatsHeaderForDiagnostics) {
  EXPECT_EQ(FormatMuxHeader(MakeMuxHeader(MuxFrameType::kWindowUpdate, kMuxFlagFin, 5, 0)),
            "Vsn:0 Type:1 Flags:4 StreamID:5 Length:0");
  // Flags 9 is SYN plus RST (1 + 8), printed in decimal; the largest stream id must not turn
  // negative.
  EXPECT_EQ(FormatMuxHeader(MuxFrameHeader{0, 0, 9, 4294967295u, 262144}),
            "Vsn:0 Type:0 Flags:9 StreamID:4294967295 Length:262144");
}

}  // namespace
}  // namespace whk
