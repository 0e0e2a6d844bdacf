// One delivery attempt of a webhook job.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "http/delivery_client.h"
#include "webhooks/message.h"
#include "webhooks/signing.h"

namespace whk {

// How to sign the requests of one attempt: the target's keys, the job's id (WebhookId), and
// the clock (Unix seconds) read for each request.
struct DeliverySigning {
  const SigningKeys* keys = nullptr;  // must outlive the call
  std::string id;
  std::function<int64_t()> unix_seconds;
};

// How an attempt ended, for the metrics.
enum class DeliveryOutcome { kDelivered, kUnexpectedCode, kTransportError, kInvalidEndpoint };

// POSTs message.Body to message.Endpoint with message.Headers (names in canonical form)
// through `client`. None when the final status equals message.ExpectCode; otherwise one of
//   "Failed to create request: parse \"<endpoint>\": <reason>"
//   "Failed to do request: Post \"<url>\": <reason>"
//   "Unexpected code: <status>, expected code: <expected>, Response: \n<dump>"
// Quoted URLs show passwords as "***"; header values never appear in an error.
// With `signing`, every request of the attempt (redirects included) also carries
// Webhook-Id, Webhook-Timestamp and Webhook-Signature over exactly the body it sends; these
// replace configured headers of the same names. With `outcome`, it receives how the attempt
// ended; with `retry_after`, the final response's Retry-After field when its status is 429 or
// 503 and it has one.
Error DeliverMessage(DeliveryClient& client, const Message& message,
                     const DeliverySigning* signing = nullptr, DeliveryOutcome* outcome = nullptr,
                     std::optional<std::string>* retry_after = nullptr);

}  // namespace whk
