// The cost of signing: deliveries of a 1 KiB body per second, signed and unsigned, through
// the same DeliveryClient to the same local keep-alive endpoint in the same run; and the
// signature alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "delivery/delivery.h"
#include "delivery/signing.h"
#include "support/http_test_server.h"

namespace {

using whk::testing::LocalHttpServer;

const std::string& Body1KiB() {
  static const std::string body = [] {
    std::string json = R"({"event":"order.created","pad":")";
    json.append(1024 - json.size() - 2, 'x');
    return json + "\"}";
  }();
  return body;
}

LocalHttpServer& Endpoint() {
  static LocalHttpServer* server = new LocalHttpServer(
      whk::testing::Respond("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}"));
  server->StopRecording();
  return *server;
}

whk::Message Job() {
  whk::Message message;
  message.Endpoint = Endpoint().Url("/hook");
  message.Headers = whk::HeaderMap{{"content-type", "application/json"}};
  message.ExpectCode = 200;
  message.Body = Body1KiB();
  message.IDEvento = "17";
  return message;
}

const whk::SigningKeys& Keys() {
  static const whk::SigningKeys keys{
      {*whk::DecodeSigningSecret("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw")}};
  return keys;
}

// Untimed deliveries before each figure, so that neither figure pays for the process's,
// the endpoint's or the connection's first moments (whichever runs first would).
constexpr int kWarmUpDeliveries = 2000;

void Deliver(benchmark::State& state, bool signed_delivery) {
  whk::DeliveryClient client;
  const whk::Message message = Job();
  for (int i = 0; i < kWarmUpDeliveries; ++i) {
    if (whk::Error error = whk::DeliverMessage(client, message)) {
      state.SkipWithError(error.text().c_str());
      return;
    }
  }
  for (auto _ : state) {
    // What the consumer does per attempt when the target signs: derive the id from the job.
    std::optional<whk::DeliverySigning> signing;
    if (signed_delivery) {
      signing.emplace(whk::DeliverySigning{&Keys(), whk::WebhookId(whk::EncodeMessage(message)),
                                           [] { return int64_t{1700000000}; }});
    }
    if (whk::Error error = whk::DeliverMessage(client, message, signing ? &*signing : nullptr)) {
      state.SkipWithError(error.text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SignedDelivery1KiB(benchmark::State& state) { Deliver(state, true); }
void BM_UnsignedDelivery1KiB(benchmark::State& state) { Deliver(state, false); }
BENCHMARK(BM_SignedDelivery1KiB)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UnsignedDelivery1KiB)->UseRealTime()->MinTime(2.0);

void BM_WebhookSignature1KiB(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(whk::WebhookSignature(Keys(), "msg_0123456789abcdef0123456789abcdef",
                                                   1700000000, Body1KiB()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WebhookSignature1KiB);

}  // namespace

BENCHMARK_MAIN();
