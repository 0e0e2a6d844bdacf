// The system's descriptions of errno values, in the lower-case form every text of the
// program uses ("no such file or directory", "permission denied", "connection refused").
#pragma once

#include <string>
#include <string_view>

namespace whk {

// Lower-case description of `errnum`.
std::string SystemErrorText(int errnum);

// "<op> <path>: <description>", e.g. "open webhooks.yaml: no such file or directory".
std::string PathErrorText(std::string_view op, std::string_view path, int errnum);

}  // namespace whk
