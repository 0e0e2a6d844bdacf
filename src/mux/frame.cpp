/*
 * Converts frame headers to their wire bytes and back, and to text. Values are built by shifting
 * single bytes, so neither the host's byte order nor the buffer's alignment matters.
 */
#include "mux/frame.h"

namespace whk {

namespace {

void PutU16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
}

void PutU32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

uint16_t GetU16(const uint8_t* in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }

// Widening to uint32_t comes first: a byte of 0x80 or more shifted by 24 as an int would reach the
// sign bit.
uint32_t GetU32(const uint8_t* in) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

}  // namespace

void EncodeMuxHeader(const MuxFrameHeader& header, uint8_t* out) {
  out[0] = header.version;
  out[1] = header.type;
  PutU16(out + 2, header.flags);
  PutU32(out + 4, header.stream_id);
  PutU32(out + 8, header.length);
}

MuxFrameHeader DecodeMuxHeader(const uint8_t* in) {
  return MuxFrameHeader{in[0], in[1], GetU16(in + 2), GetU32(in + 4), GetU32(in + 8)};
}

// std::to_string promotes the uint8_t fields to int, so type 1 prints as a digit and not as a raw
// character.
std::string FormatMuxHeader(const MuxFrameHeader& header) {
  return "Vsn:" + std::to_string(header.version) + " Type:" + std::to_string(header.type) +
         " Flags:" + std::to_string(header.flags) +
         " StreamID:" + std::to_string(header.stream_id) +
         " Length:" + std::to_string(header.length);
}

}  // namespace whk
