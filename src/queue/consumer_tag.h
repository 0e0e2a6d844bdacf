// Consumer tags: "ctag-" + the program's invocation name + "-" + a process-wide sequence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace whk {

inline constexpr size_t kMaxConsumerTagSize = 255;  // an AMQP short string
// Stands in for the invocation name when the tag would be too long.
inline constexpr std::string_view kShortClientName = "rabbitmq-c";

// "ctag-" + invocation_name + "-" + sequence, or with kShortClientName in place of the
// name when that would exceed kMaxConsumerTagSize bytes.
std::string MakeConsumerTag(std::string_view invocation_name, uint64_t sequence);

// The name the program was invoked by (argument zero of its command line).
const std::string& InvocationName();

// The next tag of this process: sequence numbers start at 1 and grow by 1 with every call.
// Safe to call from several threads.
std::string NextConsumerTag();

}  // namespace whk
