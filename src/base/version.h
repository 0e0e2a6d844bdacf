// The project's version, as set once in the build (CMake's project version).
#pragma once

#include <string_view>

namespace whk {

// "MAJOR.MINOR.PATCH"; the same text the package version and every tool's --version show.
std::string_view ProjectVersion();

}  // namespace whk
