/*
 * Makes one POST from a job through the caller's client and returns an empty Error only when the
 * response status equals the job's expected code.
 */
#include "webhooks/delivery.h"

#include <map>
#include <string>
#include <utility>

#include "http/header_names.h"
#include "http/url.h"

namespace whk {

Error DeliverMessage(DeliveryClient& client, const Message& message) {
  Result<Url> url = Url::Parse(message.Endpoint);
  if (!url.ok()) return Error::Wrap("Failed to create request: ", url.error());

  // The body is passed as a view, so message must stay alive until Post returns.
  DeliveryRequest request{std::move(url).value(), {}, std::string_view(), std::nullopt};
  if (message.Body) request.body = *message.Body;
  if (message.Headers) {
    // Keys that differ only in letter case become one header; the later key wins.
    std::map<std::string, std::string> headers;
    for (const auto& [key, value] : *message.Headers) headers[CanonicalHeaderName(key)] = value;
    request.headers.assign(headers.begin(), headers.end());
  }
  // An expected code such as 0 or 1000 leaves release_status unset, and the bounds keep the cast
  // to int from changing the value.
  const bool expect_is_status = message.ExpectCode >= 100 && message.ExpectCode <= 999;
  if (expect_is_status) request.release_status = static_cast<int>(message.ExpectCode);

  Result<DeliveryResponse> response = client.Post(request);
  if (!response.ok()) return Error::Wrap("Failed to do request: ", response.error());
  if (response->status == message.ExpectCode) return Error();
  // With body_read false the dump is empty and the error ends after "Response: \n".
  const std::string dump = response->body_read ? DumpResponse(*response) : "";
  return Error::New("Unexpected code: " + std::to_string(response->status) + ", expected code: " +
                    std::to_string(message.ExpectCode) + ", Response: \n" + dump);
}

}  // namespace whk
