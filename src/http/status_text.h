// Standard reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace whk {

// The standard reason phrase of `code` ("Created" for 201), or empty for a code without one.
std::string_view StatusText(int code);

}  // namespace whk
