// One-time process-wide set-up of libcurl.
#pragma once

namespace whk {

// Initialises libcurl's global state exactly once per process; safe to call from several
// threads at once and cheap after the first call. libcurl's global state is never torn down:
// delivery may still be running when the process ends.
void EnsureCurlGlobalInit();

}  // namespace whk
