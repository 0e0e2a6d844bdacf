// Signed deliveries: the three webhook-* headers a receiver checks to know that a POST comes
// from this plugin, unchanged, recently, and once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/signing_keys.h"

namespace whk {

inline constexpr std::string_view kWebhookIdHeader = "Webhook-Id";
inline constexpr std::string_view kWebhookTimestampHeader = "Webhook-Timestamp";
inline constexpr std::string_view kWebhookSignatureHeader = "Webhook-Signature";

// "msg_" + 32 lower-case hex digits of the SHA-256 of the job's stored JSON text: the same
// for every attempt and redelivery of one job, different for different jobs.
std::string WebhookId(std::string_view stored_job);

// The webhook-signature value: "v1," + base64(HMAC-SHA256(key, id + "." + timestamp + "." +
// body)) for each key, separated by single spaces. `keys` must not be empty.
std::string WebhookSignature(const SigningKeys& keys, std::string_view id, int64_t timestamp,
                             std::string_view body);

}  // namespace whk
