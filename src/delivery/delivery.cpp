#include "delivery/delivery.h"

#include <map>
#include <string>
#include <utility>

#include "http/header_names.h"
#include "http/url.h"

namespace whk {
namespace {

bool IsSignatureHeader(std::string_view name) {
  return name == kWebhookIdHeader || name == kWebhookTimestampHeader ||
         name == kWebhookSignatureHeader;
}

}  // namespace

DeliveryResult DeliverMessage(DeliveryClient& client, const Message& message,
                              const DeliverySigning* signing) {
  DeliveryResult result;
  Result<Url> url = Url::ParseRemembered(message.Endpoint);
  if (!url.ok()) {
    result.outcome = AttemptOutcome::kInvalidEndpoint;
    result.error = Error::Wrap("Failed to create request: ", url.error());
    return result;
  }

  DeliveryRequest request{std::move(url).value(), {}, std::string_view(), std::nullopt, {}};
  if (message.Body) request.body = *message.Body;
  if (message.Headers) {
    // Keys that differ only in letter case become one header; the later key wins.
    std::map<std::string, std::string> headers;
    for (const auto& [key, value] : *message.Headers) headers[CanonicalHeaderName(key)] = value;
    if (signing != nullptr)
      std::erase_if(headers, [](auto& h) { return IsSignatureHeader(h.first); });
    request.headers.assign(headers.begin(), headers.end());
  }
  if (signing != nullptr) {
    request.per_request_headers = [signing](std::string_view body, auto& fields) {
      const int64_t now = signing->unix_seconds();
      fields.emplace_back(kWebhookIdHeader, signing->id);
      fields.emplace_back(kWebhookTimestampHeader, std::to_string(now));
      fields.emplace_back(kWebhookSignatureHeader,
                          WebhookSignature(*signing->keys, signing->id, now, body));
    };
  }
  const bool expect_is_status = message.ExpectCode >= 100 && message.ExpectCode <= 999;
  if (expect_is_status) request.release_status = static_cast<int>(message.ExpectCode);

  Result<DeliveryResponse> response = client.Post(request);
  if (!response.ok()) {
    result.outcome = AttemptOutcome::kTransportError;
    result.error = Error::Wrap("Failed to do request: ", response.error());
    return result;
  }
  if (response->status == message.ExpectCode) return result;
  result.outcome = AttemptOutcome::kUnexpectedCode;
  if (response->status == 429 || response->status == 503) {
    result.retry_after = response->Header("Retry-After");
  }
  const std::string dump = response->body_read ? DumpResponse(*response) : "";
  result.error = Error::New("Unexpected code: " + std::to_string(response->status) +
                            ", expected code: " + std::to_string(message.ExpectCode) +
                            ", Response: \n" + dump);
  return result;
}

}  // namespace whk
