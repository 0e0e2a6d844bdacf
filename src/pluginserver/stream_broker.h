// StreamBroker: pairs the streams a host opens on its connection (after the first three) with
// the numeric ids that Dispenser.Dispense hands out. The host writes the id as the stream's
// first 4 bytes (little-endian); the claiming side writes the same 4 bytes back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "eventplugin/launch_contract.h"
#include "mux/session.h"
#include "mux/stream.h"
#include "rpc/task_pool.h"

namespace whk {

// How long a claim waits for its stream, from the claim's start.
inline constexpr std::chrono::milliseconds kBrokerClaimTimeout{5000};
// How long an arrived stream waits to be claimed before it is closed.
inline constexpr std::chrono::milliseconds kBrokerWatchTimeout{5000};
// How long an arrived stream may take to deliver its 4-byte id before it is closed.
inline constexpr std::chrono::milliseconds kBrokerPreambleTimeout{5000};

// The failure of a claim whose stream did not come in time.
inline constexpr std::string_view kBrokerAcceptTimeoutText = "timeout waiting for accept";
// The failure of a claim cut short because the broker stopped.
inline constexpr std::string_view kBrokerStoppedText = "stream broker stopped";

struct StreamBrokerOptions {
  std::chrono::milliseconds claim_timeout = kBrokerClaimTimeout;
  std::chrono::milliseconds watch_timeout = kBrokerWatchTimeout;
  std::chrono::milliseconds preamble_timeout = kBrokerPreambleTimeout;
};

// One per host connection. Thread-safe. Every task the broker runs (its accept task, the task
// per arrived stream that reads the id and watches it, and the tasks handed to Run) is joined
// by the destructor, which must run only after the session has ended (the accept task ends
// with the session). The session must outlive the broker.
class StreamBroker {
 public:
  explicit StreamBroker(MuxSession& session, StreamBrokerOptions options = {});
  // Stop, then waits for every task of the broker.
  ~StreamBroker();
  StreamBroker(const StreamBroker&) = delete;
  StreamBroker& operator=(const StreamBroker&) = delete;

  // Starts the accept task: every stream the session accepts from now on is a broker stream.
  void Start();

  // The next id of this connection: 1, 2, 3, ...
  uint32_t NextId();

  // Waits up to the claim time-out for the stream announcing `id` (it may have arrived before
  // the call), marks it taken, and writes the id back on it. Fails with "timeout waiting for
  // accept" (forgetting the id), "stream broker stopped", or the echo's write error (the
  // stream is then closed).
  [[nodiscard]] Result<std::shared_ptr<MuxStream>> Claim(uint32_t id) EXCLUDES(mu_);

  // Runs `task` on a task of its own, joined by the destructor (which waits for it to end).
  // Returns false, without running it, when the system refused a new thread.
  [[nodiscard]] bool Run(std::function<void()> task);

  // Wakes waiting claims (they fail) and watchers (their streams are closed). Idempotent.
  void Stop() EXCLUDES(mu_);

  // Ids with a pending entry (a stream waiting, or a claim waiting).
  size_t PendingCount() const EXCLUDES(mu_);

 private:
  // Read and written under the broker's mu_ (an annotation cannot name the outer object's
  // lock).
  struct Pending {
    std::shared_ptr<MuxStream> slot;  // the stream waiting to be claimed
    bool arrived = false;             // a stream has come for this id
    bool taken = false;               // that stream has been claimed
  };

  void AcceptLoop();
  // Reads the id of a newly accepted stream, puts the stream into its slot and watches it.
  void Receive(std::shared_ptr<MuxStream> stream) EXCLUDES(mu_);
  // Removes `entry` from the table if it is still there under `id`.
  void ForgetLocked(uint32_t id, const std::shared_ptr<Pending>& entry) REQUIRES(mu_);

  MuxSession& session_;
  const StreamBrokerOptions options_;
  std::atomic<uint32_t> next_id_{0};

  mutable Mutex mu_;
  CondVar cv_;  // any change of the table's entries
  std::map<uint32_t, std::shared_ptr<Pending>> table_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;

  std::thread accept_;
  TaskPool tasks_;  // declared last: joined first, while the rest is still alive
};

}  // namespace whk
