// JobHandler and ConsumerLog: what the consumer asks of its user, the plugin.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "jobqueue/job_outcome.h"
#include "queue/broker_channel.h"

namespace whk {

// Runs the attempts of the jobs the consumer takes; must be safe to call from several worker
// threads at once. It writes the log lines of its attempts itself.
class JobHandler {
 public:
  virtual ~JobHandler() = default;
  // Attempt number `attempt` (1 to the schedule's attempts) at the job in `delivery`. `last` is
  // true for the final attempt of the schedule. An exception escaping it ends the consumer
  // cycle (its description goes to the error log) and leaves the job unacknowledged.
  virtual JobOutcome Attempt(const Delivery& delivery, int attempt, bool last) = 0;

  // The waits between the attempts of the job in `delivery` when its target has a schedule of
  // its own (1 to kMaxRetryWaits waits); none: the consumer's schedule. Called once per
  // delivery, before its first attempt.
  virtual std::optional<std::vector<std::chrono::milliseconds>> RetryWaitsFor(
      const Delivery& /*delivery*/) {
    return std::nullopt;
  }
};

// Where the consumer writes its own lines (cycle set-up, moves that failed, panics).
class ConsumerLog {
 public:
  virtual ~ConsumerLog() = default;
  virtual void Info(std::string_view text) const = 0;
  virtual void Error(std::string_view text) const = 0;
};

}  // namespace whk
