// Test helper: the plugin's consumer side (Deliveries) with a test's own POST in place of the
// HTTP client, so that a consumer test drives the real attempts, logs and placements.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "delivery/day_log.h"
#include "delivery/deliveries.h"
#include "delivery/message.h"

namespace whk {

// One attempt's POST as a test makes it: (event id, job) -> none on success.
using MessageHandler = std::function<Error(const std::string& event_id, const Message& message)>;

namespace testing {

// Deliveries with no target configured (every job on the consumer's schedule, unsigned, no
// protection) whose attempts call `post`; its lines go to `log`.
inline std::unique_ptr<Deliveries> PostingJobs(MessageHandler post,
                                               std::shared_ptr<const DayLog> log) {
  return std::make_unique<Deliveries>(
      std::vector<Target>{},
      [post = std::move(post)](const Message& message, const DeliverySigning*) {
        DeliveryResult result;
        result.error = post(message.IDEvento, message);
        if (result.error) result.outcome = AttemptOutcome::kTransportError;
        return result;
      },
      std::move(log));
}

}  // namespace testing
}  // namespace whk
