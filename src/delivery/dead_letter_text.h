// The last error as a dead-lettered job keeps it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace whk {

// Longest last error a dead-lettered job carries, in bytes.
inline constexpr size_t kDeadLastErrorLimit = 1024;

// `error` with the password of every URL in it shown as "***", cut to kDeadLastErrorLimit
// bytes without splitting a UTF-8 character.
std::string DeadLetterErrorText(std::string_view error);

}  // namespace whk
