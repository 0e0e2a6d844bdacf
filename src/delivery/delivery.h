// One delivery attempt of a webhook job.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "delivery/message.h"
#include "delivery/signing.h"
#include "http/delivery_client.h"
#include "metrics/metrics.h"

namespace whk {

// How to sign the requests of one attempt: the target's keys, the job's id (WebhookId), and
// the clock (Unix seconds) read for each request.
struct DeliverySigning {
  const SigningKeys* keys = nullptr;  // must outlive the call
  std::string id;
  std::function<int64_t()> unix_seconds;
};

// What one attempt came to. Reads as its error where an Error is asked for, and tests true
// when the attempt failed.
struct DeliveryResult {
  Error error;  // none: delivered
  AttemptOutcome outcome = AttemptOutcome::kDelivered;  // how it ended, as the metrics count it
  // The final response's Retry-After field, when its status is 429 or 503 and it has one.
  std::optional<std::string> retry_after;

  explicit operator bool() const { return static_cast<bool>(error); }
  operator const Error&() const { return error; }  // NOLINT: an attempt's result is its error
};

// POSTs message.Body to message.Endpoint with message.Headers (names in canonical form)
// through `client`. None when the final status equals message.ExpectCode; otherwise one of
//   "Failed to create request: parse \"<endpoint>\": <reason>"
//   "Failed to do request: Post \"<url>\": <reason>"
//   "Unexpected code: <status>, expected code: <expected>, Response: \n<dump>"
// Quoted URLs show passwords as "***"; header values never appear in an error.
// With `signing`, every request of the attempt (redirects included) also carries
// Webhook-Id, Webhook-Timestamp and Webhook-Signature over exactly the body it sends; these
// replace configured headers of the same names.
DeliveryResult DeliverMessage(DeliveryClient& client, const Message& message,
                              const DeliverySigning* signing = nullptr);

}  // namespace whk
