// The metrics endpoint scraped with a real HTTP client (libcurl) after a known sequence of
// events, publishes and deliveries against real HTTP servers on 127.0.0.1.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "delivery/deliveries.h"
#include "metrics/metrics.h"
#include "metrics/metrics_server.h"
#include "support/child_process.h"
#include "support/http_test_server.h"
#include "webhooks/webhook.h"

namespace whk {
namespace {

using testing::LocalHttpServer;

// Accepts the first `ok` publishes, fails the rest.
class CountingBroker : public MessageBroker {
 public:
  explicit CountingBroker(int ok) : ok_(ok) {}
  Error SendMessage(std::string_view, std::string_view) override {
    return ok_-- > 0 ? Error() : Error::New("Failed to dial rabbitmq: connection refused");
  }
  [[noreturn]] void ReceiveJobs(JobHandler&) override { std::abort(); }

 private:
  int ok_;
};

struct Scrape {
  long status = 0;
  std::string content_type;
  std::string body;
};

size_t Append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

Scrape Get(const std::string& url) {
  Scrape scrape;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &scrape.body);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
  if (curl_easy_perform(easy) == CURLE_OK) {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &scrape.status);
    char* type = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
    if (type != nullptr) scrape.content_type = type;
  }
  curl_easy_cleanup(easy);
  return scrape;
}

bool HasLine(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(MetricsEndpointTest, ShowsTheFiguresOfAKnownSequence) {
  LocalHttpServer good(testing::Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  LocalHttpServer bad(testing::Respond("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"));
  const int closed_port = testing::FreeLocalPort();
  const std::string good_endpoint =
      "http://user:s3cret@127.0.0.1:" + std::to_string(good.port()) + "/ok";
  const std::string bad_endpoint = bad.Url("/fail");
  const std::string closed_endpoint = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  Result<Config> config =
      DecodeConfig("targets:\n- endpoint: " + good_endpoint +
                   "\n  expectCode: 200\n  events: [alta]\n- endpoint: " + bad_endpoint +
                   "\n  expectCode: 200\n  events: [alta]\n- endpoint: " + closed_endpoint +
                   "\n  expectCode: 200\n  events: [baja]\nmetrics:\n  listen: 127.0.0.1:" +
                   std::to_string(testing::FreeLocalPort()) + "\n");
  ASSERT_TRUE(config.ok()) << config.error().text();
  ASSERT_TRUE(config->Metrics);
  const ListenAddress listen = config->Metrics->Listen;

  auto metrics = std::make_shared<Metrics>();
  Result<std::unique_ptr<MetricsServer>> server = MetricsServer::Start(listen, metrics);
  ASSERT_TRUE(server.ok()) << server.error().text();
  WebHook webhook(std::make_shared<FrameworkLogger>(2), *config,
                  std::make_shared<CountingBroker>(3), metrics);
  const Deliveries deliveries(config->Targets, std::make_shared<DeliveryClient>(),
                              std::make_shared<const DayLog>(RealEnv()), metrics);

  // Events: two "alta" posts publish four jobs, the third of them failing and ending the
  // second post; one "baja" post fails at once; one pre event.
  EXPECT_TRUE(webhook.PostEventoMySql({"p", "alta", "{}", "1"}).ok());
  EXPECT_FALSE(webhook.PostEventoMySql({"p", "alta", "{}", "2"}).ok());
  EXPECT_FALSE(webhook.PostEventoMySql({"p", "baja", "{}", "3"}).ok());
  EXPECT_TRUE(webhook.PreEventoMySql({"p", "alta", "{}", "4"}).ok());

  // Deliveries: two delivered, one unexpected code, one transport error.
  const auto job = [](const std::string& endpoint) {
    Message message;
    message.Endpoint = endpoint;
    message.ExpectCode = 200;
    message.Body = "{}";
    return message;
  };
  EXPECT_FALSE(deliveries.Deliver(job(good_endpoint)));
  EXPECT_FALSE(deliveries.Deliver(job(good_endpoint)));
  EXPECT_TRUE(deliveries.Deliver(job(bad_endpoint)));
  EXPECT_TRUE(deliveries.Deliver(job(closed_endpoint)));

  const std::string base = "http://" + listen.Text();
  const Scrape scrape = Get(base + "/metrics");
  ASSERT_EQ(scrape.status, 200) << scrape.body;
  EXPECT_EQ(scrape.content_type, "text/plain; version=0.0.4; charset=utf-8");
  const std::string good_label = "http://127.0.0.1:" + std::to_string(good.port()) + "/ok";
  const std::vector<std::string> lines = {
      R"(webhooks_events_received_total{operation="PostEventoMySql",type="alta"} 2)",
      R"(webhooks_events_received_total{operation="PostEventoMySql",type="baja"} 1)",
      R"(webhooks_events_received_total{operation="PreEventoMySql",type="alta"} 1)",
      "webhooks_jobs_published_total 3",
      "webhooks_publish_failures_total 2",
      "webhooks_jobs_in_flight 0",
      "webhooks_jobs_discarded_total 0",
      R"(webhooks_delivery_attempts_total{target=")" + good_label + R"(",outcome="delivered"} 2)",
      R"(webhooks_delivery_attempts_total{target=")" + bad_endpoint +
          R"(",outcome="unexpected_code"} 1)",
      R"(webhooks_delivery_attempts_total{target=")" + closed_endpoint +
          R"(",outcome="transport_error"} 1)",
      R"(webhooks_delivery_attempt_duration_seconds_count{target=")" + good_label + R"("} 2)",
      R"(webhooks_delivery_attempt_duration_seconds_bucket{target=")" + good_label +
          R"(",le="+Inf"} 2)",
      R"(webhooks_last_success_timestamp_seconds{target=")" + bad_endpoint + R"("} 0)",
  };
  for (const std::string& line : lines) EXPECT_TRUE(HasLine(scrape.body, line)) << line;
  EXPECT_EQ(scrape.body.find("s3cret"), std::string::npos);
  EXPECT_NE(scrape.body.find(R"(webhooks_last_success_timestamp_seconds{target=")" + good_label +
                             R"("} 1)"),
            std::string::npos);

  EXPECT_EQ(Get(base + "/other").status, 404);
}

TEST(MetricsEndpointTest, ABusyPortFailsWithAClearMessage) {
  const ListenAddress address{"127.0.0.1", static_cast<uint16_t>(testing::FreeLocalPort())};
  auto metrics = std::make_shared<Metrics>();
  Result<std::unique_ptr<MetricsServer>> first = MetricsServer::Start(address, metrics);
  ASSERT_TRUE(first.ok()) << first.error().text();
  Result<std::unique_ptr<MetricsServer>> second = MetricsServer::Start(address, metrics);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(),
            "listen tcp " + address.Text() + ": bind: address already in use");
  // The first server is untouched by the failed second start.
  EXPECT_EQ(Get("http://" + address.Text() + "/metrics").status, 200);
}

}  // namespace
}  // namespace whk
