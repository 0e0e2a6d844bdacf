/*
 * Converts bytes to base64 text and back. Both public encoders share one routine that differs only
 * in how it ends the last group, while the decoder works through the text four symbols at a time.
 * The decoding table is built at compile time from the encoding alphabet, so the two directions
 * cannot drift apart. Decoding stops at the first problem and returns an error with a position
 * instead of partial output.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace whk {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0xFF marks a byte outside the alphabet and cannot clash with a symbol's value, 0 to 63. '=' and
// line breaks are marked so too, which is why Base64Decode tests for them only after the lookup.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = 0xFF;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return table;
}
constexpr auto kDecode = MakeDecodeTable();

Error CorruptAt(size_t position) {
  return Error::New("illegal base64 data at input byte " + std::to_string(position));
}

std::string Encode(std::string_view bytes, bool pad) {
  const size_t whole = bytes.size() / 3;
  const size_t rest = bytes.size() - whole * 3;
  // Unpadded, one leftover byte needs two symbols and two need three: 4 bytes give 4 + 2 = 6
  // symbols.
  const size_t tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
  // Sized once and written through a pointer: a job body is encoded on every publish and, for
  // a signing target, on every attempt.
  std::string out(whole * 4 + tail, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t n = 0; n < whole; ++n, in += 3, o += 4) {
    // "abc" becomes 0x616263, which splits into 24, 22, 9 and 35: "YWJj".
    const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (rest > 0) {
    uint32_t v = uint32_t{in[0]} << 16;
    if (rest == 2) v |= uint32_t{in[1]} << 8;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = kAlphabet[(v >> 6) & 63];
    if (pad) {
      *o++ = '=';
      if (rest == 1) *o++ = '=';
    }
  }
  return out;
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, true); }
std::string Base64EncodeNoPadding(std::string_view bytes) { return Encode(bytes, false); }

Result<std::string> Base64Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  for (;;) {
    // Decode one quantum of up to four symbols.
    uint8_t quantum[4] = {0, 0, 0, 0};
    size_t symbols = 0;
    bool last = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // Subtracts the symbols already read: "YWJjYQ" ends with si 6 and j 2, giving 4.
        return CorruptAt(si - j);
      }
      const char in = src[si++];
      const uint8_t value = kDecode[static_cast<unsigned char>(in)];
      if (value != 0xFF) {
        quantum[j] = value;
        symbols = j + 1;
        continue;
      }
      if (IsLineBreak(in)) {
        // Cancels the loop's ++j, so a line break takes no place in the quantum; at j 0 the
        // unsigned wrap is undone by the increment.
        --j;
        continue;
      }
      if (in != '=' || j < 2) return CorruptAt(si - 1);
      if (j == 2) {
        // A quantum with two symbols needs "==": the first '=' is consumed already.
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return CorruptAt(src.size());
        // si already points past the '=', so "YQ=x" reports 2.
        if (src[si] != '=') return CorruptAt(si - 1);
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) return CorruptAt(si);
      last = true;
      break;
    }
    const uint32_t v = (quantum[0] << 18) | (quantum[1] << 12) | (quantum[2] << 6) | quantum[3];
    out += static_cast<char>((v >> 16) & 0xFF);
    // Two symbols carry one byte, three carry two and four carry three.
    if (symbols >= 3) out += static_cast<char>((v >> 8) & 0xFF);
    if (symbols >= 4) out += static_cast<char>(v & 0xFF);
    if (last) return out;
  }
}

}  // namespace whk
