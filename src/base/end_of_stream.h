// The end of a byte stream as an error value, shared by every layer that reads streams (the
// connection, the multiplexer, the record codec) so that one test recognises it everywhere.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace whk {

// Text of the error that reports the orderly end of a byte stream.
inline constexpr std::string_view kEndOfStreamText = "EOF";
// Text of the error for a stream that ended inside a unit that had to be read whole.
inline constexpr std::string_view kUnexpectedEndOfStreamText = "unexpected EOF";

inline Error EndOfStream() { return Error::New(std::string(kEndOfStreamText)); }
inline Error UnexpectedEndOfStream() { return Error::New(std::string(kUnexpectedEndOfStreamText)); }
inline bool IsEndOfStream(const Error& error) { return error && error.text() == kEndOfStreamText; }
inline bool IsUnexpectedEndOfStream(const Error& error) {
  return error && error.text() == kUnexpectedEndOfStreamText;
}

}  // namespace whk
