// Standard base64 (RFC 4648 alphabet with '+' and '/', '=' padding).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace whk {

// Encodes with padding and no line breaks.
std::string Base64Encode(std::string_view bytes);

// Same, without padding (used for certificates in the handshake line).
std::string Base64EncodeNoPadding(std::string_view bytes);

// Decodes padded standard base64; CR and LF anywhere in the input are skipped. Fails with
// "illegal base64 data at input byte N", N the zero-based position of the first problem
// (for input that ends inside a quantum, the position where that quantum began; for a
// missing second '=', the input's length).
Result<std::string> Base64Decode(std::string_view text);

}  // namespace whk
