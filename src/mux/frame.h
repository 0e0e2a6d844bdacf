// The multiplexer's frame header: 12 bytes, multi-byte fields big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace whk {

inline constexpr uint8_t kMuxProtocolVersion = 0;
inline constexpr size_t kMuxHeaderSize = 12;

enum class MuxFrameType : uint8_t {
  kData = 0,
  kWindowUpdate = 1,
  kPing = 2,
  kGoAway = 3,
};
// Types above this one are invalid on receipt.
inline constexpr uint8_t kMuxMaxFrameType = 3;

inline constexpr uint16_t kMuxFlagSyn = 0x0001;
inline constexpr uint16_t kMuxFlagAck = 0x0002;
inline constexpr uint16_t kMuxFlagFin = 0x0004;
inline constexpr uint16_t kMuxFlagRst = 0x0008;

// Reason codes carried in the length field of go-away frames.
inline constexpr uint32_t kMuxGoAwayNormal = 0;
inline constexpr uint32_t kMuxGoAwayProtocolError = 1;
inline constexpr uint32_t kMuxGoAwayInternalError = 2;

// One decoded header. `type` is kept as the raw byte so that invalid types can be reported.
struct MuxFrameHeader {
  uint8_t version = kMuxProtocolVersion;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  bool operator==(const MuxFrameHeader&) const = default;
};

inline MuxFrameHeader MakeMuxHeader(MuxFrameType type, uint16_t flags, uint32_t stream_id,
                                    uint32_t length) {
  return MuxFrameHeader{kMuxProtocolVersion, static_cast<uint8_t>(type), flags, stream_id, length};
}

// Writes `header` into out[0..12).
void EncodeMuxHeader(const MuxFrameHeader& header, uint8_t* out);
// Reads a header from in[0..12); no validation.
MuxFrameHeader DecodeMuxHeader(const uint8_t* in);
// "Vsn:0 Type:1 Flags:4 StreamID:5 Length:0", as diagnostic lines print a header.
std::string FormatMuxHeader(const MuxFrameHeader& header);

}  // namespace whk
