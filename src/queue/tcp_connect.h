// TCP connect with a time limit, reporting failures in the network layer's own words.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace whk {

// Resolves host and connects to the first address that accepts, all within `timeout`: the
// name lookup counts against it too. The socket returned is connected and non-blocking.
// Errors read "connect tcp <host:port>: <reason>", e.g. "connection refused",
// "lookup failed: <resolver text>", "i/o timeout".
Result<UniqueFd> ConnectTcp(std::string_view host, int port, std::chrono::milliseconds timeout);

}  // namespace whk
