// JobHandler and ConsumerLog: what the consumer asks of its user, the plugin.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jobqueue/job_outcome.h"
#include "queue/broker_channel.h"

namespace whk {

// One delivery as the plugin understood it, once, for the delivery's whole life: its attempts,
// its schedule and the lane of its target. Used by one worker at a time.
class TakenJob {
 public:
  virtual ~TakenJob() = default;

  // Jobs with the same lane share their target's limits (one lane per endpoint); empty for a
  // job that has no target (it does not decode, and its first attempt drops it).
  virtual const std::string& Lane() const = 0;

  // The waits between the job's attempts when its target has a schedule of its own (1 to
  // kMaxRetryWaits waits); null: the consumer's schedule.
  virtual const std::vector<std::chrono::milliseconds>* RetryWaits() const = 0;

  // Attempt number `attempt` (1 to the schedule's attempts); `last` is true for the final
  // attempt of the schedule. It writes the log lines of the attempt itself. An exception
  // escaping it ends the consumer cycle (its description goes to the error log) and leaves the
  // job unacknowledged.
  virtual JobOutcome Attempt(int attempt, bool last) = 0;
};

// Takes the consumer's deliveries; must be safe to call from several threads at once.
class JobHandler {
 public:
  virtual ~JobHandler() = default;

  // The job in `delivery`, decoded once; never null. Its bytes are copied where the job needs
  // them: `delivery` may be gone before the job's last attempt.
  virtual std::unique_ptr<TakenJob> Take(const Delivery& delivery) = 0;

  // True when some target has a limit that can make a job wait a moment (a rate, requests in
  // flight, a circuit breaker): the consumer then holds more deliveries than it has workers,
  // so that the other targets' lanes have work meanwhile.
  virtual bool HasLimits() const { return false; }
};

// Where the consumer writes its own lines (cycle set-up, moves that failed, panics).
class ConsumerLog {
 public:
  virtual ~ConsumerLog() = default;
  virtual void Info(std::string_view text) const = 0;
  virtual void Error(std::string_view text) const = 0;
};

}  // namespace whk
