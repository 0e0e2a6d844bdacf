// MuxConfig: the settings of one multiplexed session. The defaults are the only values the
// program uses; tests shorten the time limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace whk {

inline constexpr int kMuxAcceptBacklog = 256;
inline constexpr std::chrono::milliseconds kMuxKeepAliveInterval{30000};
inline constexpr std::chrono::milliseconds kMuxConnectionWriteTimeout{10000};
inline constexpr uint32_t kMuxInitialStreamWindow = 262144;
inline constexpr size_t kMuxOutgoingQueueCapacity = 64;
// How long the frame writer waits in one go for a connection that takes no bytes before it
// looks again at senders that gave up (it then copies what it still needs of their frames).
inline constexpr std::chrono::milliseconds kMuxWriterPollSlice{20};

struct MuxConfig {
  // Streams opened by the peer and not yet accepted; the next one is refused with RST. Also the
  // bound on streams opened here and not yet acknowledged.
  int accept_backlog = kMuxAcceptBacklog;
  bool enable_keepalive = true;
  std::chrono::milliseconds keepalive_interval = kMuxKeepAliveInterval;
  // Limit for a frame to be queued and written, and for a ping to be answered.
  std::chrono::milliseconds connection_write_timeout = kMuxConnectionWriteTimeout;
  uint32_t max_stream_window = kMuxInitialStreamWindow;
  std::chrono::milliseconds writer_poll_slice = kMuxWriterPollSlice;
  // Receives each complete diagnostic line (time stamp, level, tag, message, line feed). When
  // empty, lines go to the descriptor that is standard error when the session is created.
  std::function<void(std::string_view line)> log_output;
};

// Checks the settings a session needs: backlog above 0, keep-alive interval not 0, maximum
// window at least 262144.
[[nodiscard]] Error VerifyMuxConfig(const MuxConfig& config);

}  // namespace whk
