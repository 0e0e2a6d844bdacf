// JobQueueTimings: every wait and limit of the job queues. The defaults are the production
// values; only tests change them.
#pragma once

#include <array>
#include <chrono>

#include "jobqueue/retry_schedule.h"
#include "queue/dial_settings.h"

namespace whk {

// Wait before every consumer cycle, the first one included.
inline constexpr std::chrono::seconds kConsumerCycleWait{60};

struct JobQueueTimings {
  std::chrono::milliseconds cycle_wait = kConsumerCycleWait;
  std::array<std::chrono::milliseconds, kDeliveryAttempts - 1> retry_waits = {
      kRetryWaits[0], kRetryWaits[1], kRetryWaits[2], kRetryWaits[3]};
  // Where deferred jobs wait (kDeferWaits), ascending.
  std::array<std::chrono::milliseconds, kDeferWaits.size()> defer_waits = kDeferWaits;
  DialSettings dial;  // dial.call_timeout bounds every broker wait after connecting
  HoldLimits hold;    // how long a delivery may stay unacknowledged in the consumer
};

}  // namespace whk
