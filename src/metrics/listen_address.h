// ListenAddress: where the metrics endpoint listens, as written under `metrics.listen`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace whk {

// An IP literal and a port. Only what is written out leaves the loopback interface.
struct ListenAddress {
  std::string host;  // an IPv4 or IPv6 literal, without brackets
  uint16_t port = 0;

  bool operator==(const ListenAddress&) const = default;
  // "host:port", or "[host]:port" for IPv6.
  std::string Text() const;
};

// Reads "HOST:PORT" (HOST an IPv4 literal, "[IPv6 literal]" or "localhost") or ":PORT" and
// "PORT" (both 127.0.0.1). PORT is 1..65535. The error reads
// "unknown address \"<text>\": <reason>".
Result<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace whk
