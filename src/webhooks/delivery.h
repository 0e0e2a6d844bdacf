// One delivery attempt of a webhook job.
#pragma once

#include "base/error.h"
#include "http/delivery_client.h"
#include "webhooks/message.h"

namespace whk {

// POSTs message.Body to message.Endpoint with message.Headers (names in canonical form)
// through `client`. None when the final status equals message.ExpectCode; otherwise one of
//   "Failed to create request: parse \"<endpoint>\": <reason>"
//   "Failed to do request: Post \"<url>\": <reason>"
//   "Unexpected code: <status>, expected code: <expected>, Response: \n<dump>"
// Quoted URLs show passwords as "***"; header values never appear in an error.
Error DeliverMessage(DeliveryClient& client, const Message& message);

}  // namespace whk
