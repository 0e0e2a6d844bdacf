// HTTP header names and values as configured by webhook targets.
#pragma once

#include <string>
#include <string_view>

namespace whk {

// The canonical spelling of a header name: the first letter and every letter after a "-"
// in upper case, all other letters in lower case ("x-api-key" -> "X-Api-Key"). A name that
// is not a valid header name (a space, a colon, a control byte...) is returned unchanged.
std::string CanonicalHeaderName(std::string_view name);

// True for a non-empty header name made only of token characters.
bool IsValidHeaderName(std::string_view name);

// True for a value that can travel on one header line: no control bytes other than
// horizontal tab (so no CR, LF or NUL).
bool IsValidHeaderValue(std::string_view value);

// True when the comma-separated list `value` holds `token`, ignoring letter case and the
// blanks around each element ("keep-alive, Close" holds "close").
bool HeaderValueHasToken(std::string_view value, std::string_view token);

}  // namespace whk
