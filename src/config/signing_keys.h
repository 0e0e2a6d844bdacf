// A target's signing keys as the configuration gives them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace whk {

// A target's signing keys (raw key bytes, never empty), in the order written. Several keys
// give several signatures, so a receiver can move from an old key to a new one without a
// gap. The keys never appear in any log, dump or error text.
struct SigningKeys {
  std::vector<std::string> keys;

  bool operator==(const SigningKeys&) const = default;
};

inline constexpr std::string_view kSecretPrefix = "whsec_";

// The key bytes of a secret written "whsec_" + standard base64 (padded or not). Fails with a
// text that never repeats the secret: "must be whsec_ followed by base64 key bytes" or
// "is empty".
Result<std::string> DecodeSigningSecret(std::string_view secret);

}  // namespace whk
