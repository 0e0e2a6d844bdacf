// Sequential deliveries per second to a local keep-alive endpoint: the delivery path
// (DeliverMessage through a DeliveryClient) beside a bare libcurl loop posting the same body
// to the same endpoint in the same run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include "delivery/delivery.h"
#include "support/http_test_server.h"

namespace {

using whk::testing::LocalHttpServer;

// Both benchmarks send these bytes. The string is built once, on the first call, and lives until
// the process ends, so libcurl can be handed a bare pointer to it.
const std::string& Body() {
  static const std::string body = [] {
    std::string json = R"({"event":"order.created","id":"4f1c2a","items":[)";
    for (int i = 0; i < 8; ++i) {
      if (i > 0) json += ',';
      // For i = 0 this appends {"sku":"A-1000","qty":1,"price":"19.90"}; the eighth and last item
      // is A-1007 with qty 8.
      json += R"({"sku":"A-)" + std::to_string(1000 + i) + R"(","qty":)" + std::to_string(i + 1) +
              R"(,"price":"19.90"})";
    }
    return json + "]}";
  }();
  return body;
}

LocalHttpServer& Endpoint() {
  // Allocated once and not deleted: both benchmarks reach the same server, and no destructor runs
  // for it at exit. Content-Length 11 is the size of {"ok":true}, so the two change together.
  static LocalHttpServer* server = new LocalHttpServer(whk::testing::Respond(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
      "{\"ok\":true}"));
  server->StopRecording();
  return *server;
}

// Untimed requests before each figure, so that neither figure pays for the process's, the
// endpoint's or the connection's first moments (whichever runs first would).
constexpr int kWarmUpRequests = 2000;

void BM_DeliverMessage(benchmark::State& state) {
  whk::DeliveryClient client;
  whk::Message message;
  message.Endpoint = Endpoint().Url("/hook");
  message.Headers = whk::HeaderMap{{"content-type", "application/json"}, {"x-api-key", "k"}};
  message.ExpectCode = 200;
  message.Body = Body();
  // The same client serves these requests and the timed loop, so its first use falls outside the
  // figure.
  for (int i = 0; i < kWarmUpRequests; ++i) {
    if (whk::Error error = whk::DeliverMessage(client, message)) {
      state.SkipWithError(error.text().c_str());
      return;
    }
  }
  for (auto _ : state) {
    if (whk::Error error = whk::DeliverMessage(client, message)) {
      state.SkipWithError(error.text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = Endpoint().Connections();
}
// Wall time, because the wait for the endpoint's answer costs this thread little CPU time and
// would otherwise drop out of the rate.
BENCHMARK(BM_DeliverMessage)->UseRealTime();

// libcurl treats a return value other than size * count as a write error, so the full amount is
// reported. Without a callback the body would go to stdout.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_BareCurlLoop(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "X-Api-Key: k");
  const std::string url = Endpoint().Url("/hook");
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer and does not copy the list, so the list is freed after the last
  // timed request.
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, Body().data());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body().size()));
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
  for (int i = 0; i < kWarmUpRequests; ++i) {
    if (curl_easy_perform(easy.get()) != CURLE_OK) {
      state.SkipWithError("bare request failed");
      return;
    }
  }
  for (auto _ : state) {
    // A transfer that completes is CURLE_OK whatever its HTTP status, so the status is fetched and
    // checked as well.
    long status = 0;
    if (curl_easy_perform(easy.get()) != CURLE_OK ||
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200) {
      state.SkipWithError("bare request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = Endpoint().Connections();
  curl_slist_free_all(headers);
}
BENCHMARK(BM_BareCurlLoop)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
