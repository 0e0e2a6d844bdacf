// Local-time stamps in the forms the program's logs use.
#pragma once

#include <chrono>
#include <string>

namespace whk {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in the local zone: "2024-03-07T14:05:09-06:00", with "Z" for a zero offset.
// With `microseconds`, six fraction digits follow the seconds: "14:05:09.123456".
std::string FormatRfc3339Local(SystemTime when, bool microseconds = false);

// "20240307": the local date, as day files are named.
std::string FormatLocalDate(SystemTime when);

// "2024/03/07 14:05:09": the local date and time of plain-text log lines.
std::string FormatLocalDateTime(SystemTime when);

}  // namespace whk
