// Quoting outside text inside error messages and log lines.
#pragma once

#include <string>
#include <string_view>

namespace whk {

// `text` in double quotes with backslash escapes: \" and \\; \a \b \f \n \r \t \v; other
// control bytes and DEL as \xNN; bytes that are not valid UTF-8 as \xNN; C1 controls and
// invisible format characters (U+00AD, U+2028, U+2029, U+FEFF) as \uNNNN. Other UTF-8
// characters stay as they are.
std::string QuoteText(std::string_view text);

}  // namespace whk
