// The number forms of the record codec, and a reader over one message's content.
//
// Unsigned: 0..127 is one byte; a larger value is a length byte (the negated byte count: FF
// for one byte .. F8 for eight) followed by the value's bytes, most significant first.
// Signed n travels as the unsigned 2n (n >= 0) or 2(-n-1)+1 (n < 0). Floating point values
// travel as the unsigned number whose bytes are the 64-bit pattern reversed.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace whk {

// The longest unsigned number: a length byte and eight value bytes.
inline constexpr size_t kMaxUintSize = 9;

void AppendUint(std::string& out, uint64_t value);
void AppendInt(std::string& out, int64_t value);
void AppendFloat(std::string& out, double value);

constexpr uint64_t SignedToWire(int64_t n) {
  return n < 0 ? (~static_cast<uint64_t>(n) << 1) | 1 : static_cast<uint64_t>(n) << 1;
}
constexpr int64_t SignedFromWire(uint64_t u) {
  return (u & 1) != 0 ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
}
constexpr uint64_t FloatToWire(double d) { return __builtin_bswap64(std::bit_cast<uint64_t>(d)); }
constexpr double FloatFromWire(uint64_t u) { return std::bit_cast<double>(__builtin_bswap64(u)); }

// Writes the unsigned number `value` into the kMaxUintSize bytes ending at `end`; returns
// how many bytes it took (they are the last ones before `end`).
size_t PutUintBefore(char* end, uint64_t value);

// Reads numbers and byte runs from one message's content. Every read checks the bytes left
// and fails with the codec's texts instead of running past the end.
class ContentReader {
 public:
  explicit ContentReader(std::string_view content) : data_(content) {}
  // The reader refers to the content; a temporary would be gone before the first read.
  explicit ContentReader(std::string&&) = delete;

  size_t remaining() const { return data_.size(); }
  bool empty() const { return data_.empty(); }

  [[nodiscard]] Error ReadUint(uint64_t* value);
  [[nodiscard]] Error ReadInt(int64_t* value);
  [[nodiscard]] Error ReadFloat(double* value);
  // Takes the next `size` bytes; fails when fewer are left.
  [[nodiscard]] Error ReadBytes(uint64_t size, std::string_view* bytes);
  // Takes an unsigned count and that many bytes; `type` names the kind in the error text.
  [[nodiscard]] Error ReadCounted(std::string_view type, std::string_view* bytes);

 private:
  std::string_view data_;
};

// The text of reading past the end of a message's content.
Error TruncatedContentError();

}  // namespace whk
