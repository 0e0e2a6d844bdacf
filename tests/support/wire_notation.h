// Test helper: byte strings written the way protocol examples quote them, and back.
#pragma once

#include <string>
#include <string_view>

namespace whk::testing {

// Bytes from hex pairs and double-quoted texts separated by blanks:
// Wire(R"(0A 0C 00 07 "eventos")") is the 11 bytes 0A 0C 00 07 65 76 65 6E 74 6F 73.
std::string Wire(std::string_view notation);

// The bytes as upper-case hex pairs separated by blanks, for readable failures.
std::string HexOf(std::string_view bytes);

}  // namespace whk::testing
