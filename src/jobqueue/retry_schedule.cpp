/*
 * Decides statelessly whether a retry wait stays in the consumer, and reads a returning job's
 * attempt from its headers.
 */
#include "jobqueue/retry_schedule.h"

#include "jobqueue/job_moves.h"
#include "jobqueue/queue_names.h"

namespace whk {

bool HoldWaitInline(RetryMode mode, const HoldLimits& limits, std::chrono::milliseconds held,
                    std::chrono::milliseconds wait) {
  if (mode == RetryMode::kQueue) return false;
  // The limit itself still fits: 0 s held, a 60 s wait and 60 s allowance pass at 120 s.
  return held + wait + limits.attempt_allowance <= limits.unacked_hold;
}

JobStart StartOf(const Delivery& delivery) {
  // The newest death is the one that brought the job here.
  if (delivery.death_queues.empty() || !IsDelayQueueName(delivery.death_queues.front())) return {};
  const std::optional<int64_t> next = FieldInt(delivery.headers, kNextAttemptHeader);
  if (!next || *next < 2 || *next > kMaxDeliveryAttempts) return {};
  // Must precede the plain return: a spent job's 6 passes the range check too and would run as
  // attempt 6.
  if (FieldText(delivery.headers, kDeadLastErrorHeader)) return {kDeliveryAttempts, true};
  return {static_cast<int>(*next), false};
}

}  // namespace whk
