/*
 * Checks the settings in a fixed order and reports just the first one that fails; an empty Error
 * means success.
 */
#include "mux/config.h"

namespace whk {

Error VerifyMuxConfig(const MuxConfig& config) {
  if (config.accept_backlog <= 0) return Error::New("backlog must be positive");
  if (config.keepalive_interval.count() == 0)
    return Error::New("keep-alive interval must be positive");
  // A window of exactly 262144 passes, 262143 fails.
  if (config.max_stream_window < kMuxInitialStreamWindow)
    return Error::New("maximum stream window must be at least 262144");
  if (config.connection_write_timeout.count() <= 0)
    return Error::New("connection write timeout must be positive");
  return Error();
}

}  // namespace whk
