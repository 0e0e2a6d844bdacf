// Concat: one text from several, built by appending. GCC 12 at -O3 reports a false -Wrestrict
// inside `"literal" + std::string`, which stops a -Werror build of the tests in Release and
// MinSizeRel; tests that number their jobs and events build those texts with this instead.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace whk::testing {

inline std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out += part;
  return out;
}

}  // namespace whk::testing
