// Fnv1a64: the 64-bit FNV-1a hash of a byte string. Stable across versions and machines, so
// names derived from it (the ordered queues) stay the same for stored jobs. Not for secrets.
#pragma once

#include <cstdint>
#include <string_view>

namespace whk {

constexpr uint64_t Fnv1a64(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;  // offset basis
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;  // prime
  }
  return hash;
}

}  // namespace whk
