// One-time process-wide set-up of libcurl.
#pragma once

namespace whk {

// Initialises libcurl's global state exactly once per process; safe to call from several
// threads at once and cheap after the first call. libcurl's global state is never torn down:
// delivery may still be running when the process ends.
//
// The first call also sets SIGPIPE to be ignored when it still has its default action
// (ending the process): libcurl cannot keep every write to a socket that the peer closed
// from raising it, and with the signal ignored such a write fails with EPIPE instead. A
// handler installed by someone else is left alone.
void EnsureCurlGlobalInit();

}  // namespace whk
