// JobMoves: the consumer's copies of a job to a delay queue or to the dead queue, each
// confirmed by the broker before the caller acknowledges the original.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/mutex.h"
#include "jobqueue/kept_channel.h"
#include "jobqueue/settings.h"
#include "queue/broker_channel.h"

namespace whk {

// Headers of a dead-lettered job.
inline constexpr std::string_view kDeadAttemptsHeader = "x-webhooks-attempts";
inline constexpr std::string_view kDeadLastErrorHeader = "x-webhooks-last-error";
inline constexpr std::string_view kDeadFailedAtHeader = "x-webhooks-failed-at";

// The copies go over a KeptChannel of their own, apart from the consumer's connection, for two
// reasons: a copy's confirm must never be read by the consumer's waits (nor a delivery by the
// copy's), and a copy the broker refuses (a queue that exists with other arguments) closes the
// channel it went over, which must not take the acknowledgements of the jobs in flight with it.
// On quorum queues every new channel first declares the dead queue with its delivery limit (or
// with an older plugin's arguments, when it has those), so that dead letters go where the
// consumer's queues dead-letter jobs past the broker's delivery limit.
// Each copy declares its queue, publishes the job's body unchanged (mandatory, persistent
// "text/plain") and waits for the confirm; a negative confirm, a returned copy or a closed
// channel is an error and the original must stay unacknowledged. Thread-safe; `env` stamps
// dead letters and must outlive the object.
class JobMoves {
 public:
  JobMoves(BrokerDialer dial, BrokerQueueType type, Env& env);

  // To "eventos_webhooks.delay.<wait ms>" with kNextAttemptHeader = `next_attempt` (and, for a
  // spent job, its last error in kDeadLastErrorHeader, for the dead letter it becomes later).
  Error ToDelayQueue(const Delivery& delivery, int next_attempt, std::chrono::milliseconds wait,
                     std::optional<std::string_view> last_error = std::nullopt);
  // To the dead queue with the attempts made, the last error (as given) and the time now.
  Error ToDeadQueue(const Delivery& delivery, int attempts, std::string_view last_error);
  // The messages ready in `queue` (declared as it is, passively), for the metrics. Never waits
  // for a copy in progress (whose confirm may take up to the call timeout): an error then, and
  // the count is read another time.
  Result<uint32_t> ReadyCount(std::string_view queue);

 private:
  // `arguments` is asked for on the channel the copy goes over, once that channel is prepared.
  Error Copy(std::string_view queue, const std::function<FieldTable()>& arguments,
             FieldTable headers, const Delivery& delivery);
  // What every new channel of kept_ declares first: the dead queue, on quorum queues.
  KeptChannel::Prepare DeadQueuePreparation(BrokerQueueType type);

  const BrokerQueueType type_;
  Env& env_;
  // Held by each use of kept_, a copy for its whole publish and confirm wait; ReadyCount only
  // takes it when it is free, so that a caller about to make an attempt never waits for
  // another job's copy.
  Mutex busy_;
  // A quorum dead queue that an older plugin declared without a delivery limit of its own:
  // copies declare it with those older arguments (the broker refuses any others for it). Set
  // on every new channel of kept_.
  std::atomic<bool> dead_queue_older_{false};
  KeptChannel kept_;
};

}  // namespace whk
