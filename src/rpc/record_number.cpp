/*
 * Appends numbers to a string and reads them back from the front of a view. Signed and floating
 * point values are converted to unsigned first, so AppendUint and ReadUint hold the only
 * byte-level code. Each successful read shortens data_ by what it took, so reads must follow the
 * order of the writes.
 */
#include "rpc/record_number.h"

#include "rpc/record_errors.h"

namespace whk {

size_t PutUintBefore(char* end, uint64_t value) {
  if (value <= 0x7F) {
    end[-1] = static_cast<char>(value);
    return 1;
  }
  // Fills backwards from the end, lowest byte first: 300 stores 2C, then 01, then the length byte
  // FE in front, and returns 3.
  size_t n = 0;
  while (value != 0) {
    end[-1 - static_cast<std::ptrdiff_t>(n)] = static_cast<char>(value & 0xFF);
    value >>= 8;
    ++n;
  }
  end[-1 - static_cast<std::ptrdiff_t>(n)] = static_cast<char>(-static_cast<int>(n));
  return n + 1;
}

void AppendUint(std::string& out, uint64_t value) {
  if (value <= 0x7F) {
    out.push_back(static_cast<char>(value));
    return;
  }
  char bytes[kMaxUintSize];
  const size_t n = PutUintBefore(bytes + kMaxUintSize, value);
  out.append(bytes + kMaxUintSize - n, n);
}

void AppendInt(std::string& out, int64_t value) { AppendUint(out, SignedToWire(value)); }
// Reversing the bytes moves the trailing zeros of a short fraction to the top, where the unsigned
// form drops them.
void AppendFloat(std::string& out, double value) { AppendUint(out, FloatToWire(value)); }

Error TruncatedContentError() {
  return RecordError("decode: value runs past the end of the message");
}

Error ContentReader::ReadUint(uint64_t* value) {
  if (data_.empty()) return TruncatedContentError();
  const auto first = static_cast<uint8_t>(data_[0]);
  if (first <= 0x7F) {
    *value = first;
    data_.remove_prefix(1);
    return Error();
  }
  // FE gives 2. A first byte from 80 to F7 gives more than 8 and is refused.
  const size_t n = 256 - first;
  if (n > 8) return UintOutOfRangeError();
  if (n > data_.size() - 1) return UintDataLengthError(n, data_.size() - 1);
  uint64_t v = 0;
  for (size_t i = 1; i <= n; ++i) v = (v << 8) | static_cast<uint8_t>(data_[i]);
  data_.remove_prefix(n + 1);
  *value = v;
  return Error();
}

Error ContentReader::ReadInt(int64_t* value) {
  uint64_t u = 0;
  WHK_RETURN_IF_ERROR(ReadUint(&u));
  *value = SignedFromWire(u);
  return Error();
}

Error ContentReader::ReadFloat(double* value) {
  uint64_t u = 0;
  WHK_RETURN_IF_ERROR(ReadUint(&u));
  *value = FloatFromWire(u);
  return Error();
}

Error ContentReader::ReadBytes(uint64_t size, std::string_view* bytes) {
  if (size > data_.size()) return TruncatedContentError();
  *bytes = data_.substr(0, size);
  data_.remove_prefix(size);
  return Error();
}

Error ContentReader::ReadCounted(std::string_view type, std::string_view* bytes) {
  uint64_t count = 0;
  WHK_RETURN_IF_ERROR(ReadUint(&count));
  // The count is already consumed when this fails; its bytes are not.
  if (count > data_.size()) return BadSliceLengthError(type, count);
  *bytes = data_.substr(0, count);
  data_.remove_prefix(count);
  return Error();
}

}  // namespace whk
