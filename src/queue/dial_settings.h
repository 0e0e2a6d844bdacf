// DialSettings: the fixed settings of every broker connection. Only tests change them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace whk {

inline constexpr std::chrono::seconds kBrokerHeartbeat{10};
inline constexpr std::chrono::seconds kBrokerConnectTimeout{30};
inline constexpr std::chrono::seconds kBrokerHandshakeTimeout{30};
// Limit for every later wait for the broker on a connection: each synchronous request
// (channel open, declarations, closes) and each wait for publisher confirms.
inline constexpr std::chrono::seconds kBrokerCallTimeout{30};
inline constexpr char kBrokerLocale[] = "en_US";
// The largest frame this client takes in (and the body frames it sends, at most this minus
// the 8 bytes of frame overhead) when the broker's frame maximum is 0 (no limit) or above
// it: the broker's own default cap on a message's size, so any job the broker accepts fits.
inline constexpr uint32_t kMaxFrameBuffer = 128u * 1024 * 1024;
// Channel maximum used when the broker proposes 0 (no limit).
inline constexpr int kDefaultChannelMax = 2047;
inline constexpr int kMaxChannelMax = 65535;

// How long a connection may stay silent before its heartbeat task writes a heartbeat frame:
// the interval minus one second, so the broker hears from us about once per interval; half
// the interval when that is shorter than a second.
inline std::chrono::milliseconds HeartbeatSilenceLimit(int interval_seconds) {
  const std::chrono::milliseconds interval = std::chrono::seconds(interval_seconds);
  return interval >= std::chrono::seconds(2) ? interval - std::chrono::seconds(1) : interval / 2;
}

// PLAIN authentication with the address's user and password, the address's virtual host,
// no channel or frame preference (the broker's values are taken), no TLS.
struct DialSettings {
  // Proposed heartbeat interval; the broker may lower it, never to 0. Whole seconds on the
  // wire; at least 1 s.
  std::chrono::seconds heartbeat = kBrokerHeartbeat;
  // Limit for name resolution plus the TCP connect.
  std::chrono::milliseconds connect_timeout = kBrokerConnectTimeout;
  // Limit for the whole handshake, counted from the moment the TCP connection is up.
  std::chrono::milliseconds handshake_timeout = kBrokerHandshakeTimeout;
  // Limit for each wait for the broker once the connection is open.
  std::chrono::milliseconds call_timeout = kBrokerCallTimeout;
  std::string locale = kBrokerLocale;
};

}  // namespace whk
