// The cost of metrics: the end-to-end drain (jobs taken from RabbitMQ by the consumer and
// delivered to a local keep-alive endpoint) with and without metrics in the same run; and the
// recording a job adds on its own.
// Needs a node: eval "$(scripts/rabbitmq-node.sh start)"; then build/metrics_bench.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "delivery/day_log.h"
#include "delivery/deliveries.h"
#include "metrics/metrics.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"
#include "support/http_test_server.h"
#include "support/posting_jobs.h"
#include "support/temp_dir.h"
#include "support/test_broker.h"
#include "webhooks/rabbitmq.h"

namespace whk {
namespace {

using testing::LocalHttpServer;

// Fill publishes this many jobs and the handler in Drain stops the consumer at the same count, so
// one iteration empties what it was given.
constexpr int kJobsPerDrain = 200;

LocalHttpServer& Endpoint() {
  static LocalHttpServer* server = new LocalHttpServer(
      testing::Respond("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}"));
  server->StopRecording();
  return *server;
}

// The jobs of a fill are identical. The padding brings the body to 234 bytes: 32 before the x's,
// 200 of them, and 2 to close the string and the object.
std::string Job() {
  Message message;
  message.Endpoint = Endpoint().Url("/hook");
  message.Headers = HeaderMap{{"content-type", "application/json"}};
  message.ExpectCode = 200;
  message.Body = std::string(R"({"event":"order.created","pad":")") + std::string(200, 'x') + "\"}";
  message.IDEvento = "17";
  return EncodeMessage(message);
}

// Puts `count` jobs on the queue over one connection.
Error Fill(const testing::TestBroker& broker, int count) {
  Result<std::unique_ptr<BrokerConnection>> connection =
      DialBroker(BrokerAddress::Build(broker.user, broker.pass, broker.test_vhost_url()));
  if (!connection.ok()) return connection.error();
  Result<std::unique_ptr<BrokerChannel>> channel = OpenBrokerChannel(**connection);
  if (!channel.ok()) return channel.error();
  // The jobs go through the default exchange, which routes by queue name and drops a message whose
  // queue does not exist, so the queue is declared before the first publish.
  if (Result<std::string> queue = DeclareJobQueue(**channel); !queue.ok()) return queue.error();
  PublishProperties properties;
  properties.content_type = "text/plain";
  // Delivery mode 2 marks the message as persistent in AMQP.
  properties.delivery_mode = 2;
  const std::string job = Job();
  for (int i = 0; i < count; ++i) {
    WHK_RETURN_IF_ERROR((*channel)->Publish("", kJobQueueName, properties, job));
  }
  // A failure to close the channel is dropped; a failure to close the connection is what the
  // caller gets.
  CloseChannel(**channel).IgnoreError();
  return CloseConnection(**connection);
}

void Drain(benchmark::State& state, bool with_metrics) {
  const testing::TestBroker* broker = testing::FindTestBroker();
  if (broker == nullptr) return state.SkipWithError("WEBHOOKS_TEST_AMQP_URL is not set");
  // Held until Drain returns, so it covers each fill and each drain of this run.
  testing::BrokerQueueLock lock(*broker);
  // The consumer's day files go to a scratch directory.
  testing::TempDir dir;
  // Entered before the day log prepares its directory. Declared after dir, it is also destroyed
  // before it.
  testing::ScopedChdir in_dir(dir.path());
  auto day_log = std::make_shared<const DayLog>(RealEnv());
  day_log->PrepareDirectory();
  // The two variants differ in this pointer alone: null without metrics, otherwise one object
  // shared by the consumer and the deliveries.
  std::shared_ptr<Metrics> metrics = with_metrics ? std::make_shared<Metrics>() : nullptr;
  RabbitMQTimings timings;
  timings.cycle_wait = std::chrono::milliseconds(0);
  auto rabbit = std::make_shared<RabbitMQ>(
      RabbitMQSettings{broker->user, broker->pass, broker->test_vhost_url()}, RealEnv(), day_log,
      timings, DeliveryOptions{}, metrics);
  Config config;
  // The URL and the expected code are the same as in the messages Job builds.
  config.Targets.push_back(Target{Endpoint().Url("/hook"), std::nullopt, 200, {"alta"}, {}});
  const Deliveries deliveries(config.Targets, std::make_shared<DeliveryClient>(), day_log, metrics);
  for (auto _ : state) {
    // Publishing is kept out of the figure; the clock runs again once the whole batch has been
    // sent.
    state.PauseTiming();
    if (Error error = Fill(*broker, kJobsPerDrain)) {
      state.SkipWithError(error.text().c_str());
      break;
    }
    // A stop request cannot be taken back, so each iteration needs a new source, and the count
    // starts again from 0 with it.
    std::stop_source stop;
    std::atomic<int> handled{0};
    state.ResumeTiming();
    rabbit->RunJobCycle(*::whk::testing::PostingJobs(
                            [&](const std::string&, const Message& message) {
                              Error error = deliveries.Deliver(message);
                              // The increment is atomic and yields the new value, so exactly one
                              // call sees 200 and requests the stop, even if calls overlap. Calls
                              // that returned an error are counted too.
                              if (++handled == kJobsPerDrain) stop.request_stop();
                              return error;
                            },
                            rabbit->log()),
                        stop.get_token());
  }
  state.SetItemsProcessed(state.iterations() * kJobsPerDrain);
}

void BM_DrainWithMetrics(benchmark::State& state) { Drain(state, true); }
void BM_DrainWithoutMetrics(benchmark::State& state) { Drain(state, false); }
// Much of a drain is spent waiting on the broker and the endpoint, so wall time is measured. An
// iteration is 200 jobs long, and the three-second minimum gives the average several of them.
BENCHMARK(BM_DrainWithMetrics)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_DrainWithoutMetrics)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// What one job adds when metrics are on: the event, the publish, in flight, the attempt.
void BM_MetricsPerJob(benchmark::State& state) {
  Metrics metrics;
  // Looked up once ahead of the loop, so the first lookup of this URL is not timed. The loop looks
  // it up again for each job, which makes that lookup part of the cost.
  Metrics::TargetSeries& target = metrics.Target("http://h/x", [] { return "http://h/x"; });
  for (auto _ : state) {
    metrics.EventReceived("PostEventoMySql", "alta");
    metrics.JobPublished();
    // Paired with JobFinished below, so starts and finishes balance in each iteration.
    metrics.JobStarted();
    metrics.AttemptFinished(metrics.Target("http://h/x", [] { return "http://h/x"; }),
                            AttemptOutcome::kDelivered, 0.0001, 1700000000);
    metrics.JobFinished();
  }
  benchmark::DoNotOptimize(&target);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricsPerJob);

}  // namespace
}  // namespace whk

BENCHMARK_MAIN();
