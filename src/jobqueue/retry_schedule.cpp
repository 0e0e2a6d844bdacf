#include "jobqueue/retry_schedule.h"

#include "jobqueue/queue_names.h"

namespace whk {

bool HoldWaitInline(RetryMode mode, const HoldLimits& limits, std::chrono::milliseconds held,
                    std::chrono::milliseconds wait) {
  if (mode == RetryMode::kQueue) return false;
  return held + wait + limits.attempt_allowance <= limits.unacked_hold;
}

int FirstAttemptOf(const Delivery& delivery) {
  // The newest death is the one that brought the job here.
  if (delivery.death_queues.empty() || !IsDelayQueueName(delivery.death_queues.front())) return 1;
  const std::optional<int64_t> next = FieldInt(delivery.headers, kNextAttemptHeader);
  if (!next || *next < 2 || *next > kSpentAttempt) return 1;
  return static_cast<int>(*next);
}

}  // namespace whk
