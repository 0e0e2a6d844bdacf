// Delivery at scale, each figure beside its floor measured on the same node in the same run:
//  - draining N preloaded jobs to a local endpoint (first POST to last POST) with default
//    settings, beside the bare library loop (consume with prefetch 1, POST with a kept-alive
//    libcurl handle, ack);
//  - the same against an endpoint that answers after 50 ms, with 1, 8, 32 and 64 workers
//    (the ideal is workers / 50 ms); the 64-worker run reports the process's peak RSS;
//  - publishing through the shared publisher, beside a bare persistent channel with confirms;
//  - the default drain and the shared publisher over TLS (rabbitmq.tls), beside the same over
//    plain AMQP.
// Needs a node: eval "$(scripts/rabbitmq-node.sh start)"; then build/scale_bench.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "bench_broker.h"
#include "bench_jobs.h"
#include "delivery/day_log.h"
#include "delivery/delivery.h"
#include "delivery/message.h"
#include "http/delivery_client.h"
#include "jobqueue/broker_nodes.h"
#include "jobqueue/publisher.h"
#include "jobqueue/queue_names.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"
#include "scratch_directory_main.h"
#include "support/http_test_server.h"
#include "support/posting_jobs.h"
#include "support/test_broker.h"
#include "webhooks/rabbitmq.h"

namespace whk {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The same over the node's TLS listener: verified against its CA, with its client certificate.
RabbitMQSettings TlsSettings(const testing::TestBroker& broker) {
  RabbitMQSettings settings{.User = broker.user, .Pass = broker.pass, .URL = broker.tls_hostport};
  settings.Tls.Enabled = true;
  settings.Tls.CaFile = broker.tls_file("ca.pem");
  settings.Tls.CertFile = broker.tls_file("client.pem");
  settings.Tls.KeyFile = broker.tls_file("client.key");
  return settings;
}

// The node, when it has a TLS listener; otherwise skips the benchmark.
const testing::TestBroker* TlsBrokerOrSkip(benchmark::State& state) {
  const testing::TestBroker* broker = BrokerOrSkip(state);
  if (broker != nullptr && broker->tls_hostport.empty()) {
    state.SkipWithError("WEBHOOKS_TEST_AMQPS_HOSTPORT is not set");
    return nullptr;
  }
  return broker;
}

// An endpoint that answers 200 after `delay` and records when the first and the last POST
// arrived.
class TimedEndpoint {
 public:
  explicit TimedEndpoint(std::chrono::milliseconds delay)
      : server_([this, delay](const testing::HttpRequest&, testing::HttpConnection& connection) {
          const auto now = Clock::now();
          bool reached = false;
          {
            MutexLock lock(mu_);
            if (count_ == 0) first_ = now;
            last_ = now;
            ++count_;
            reached = count_ == awaited_;
          }
          // Only the last awaited POST wakes the waiting thread: a wake-up per POST would
          // take a core from the drain being measured (the bare loop has no such waiter).
          if (reached) cv_.NotifyAll();
          if (delay.count() > 0) std::this_thread::sleep_for(delay);
          connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        }) {
    server_.StopRecording();
  }

  std::string Url() const { return server_.Url("/hook"); }

  void Reset() {
    MutexLock lock(mu_);
    count_ = 0;
  }

  // Seconds from the first to the last POST once `n` arrived; a negative value on timeout.
  double AwaitSpan(int n) {
    MutexLock lock(mu_);
    awaited_ = n;
    if (!cv_.WaitFor(mu_, 300s, [&] { return count_ >= n; })) return -1;
    return std::chrono::duration<double>(last_ - first_).count();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ = 0;
  int awaited_ = -1;
  Clock::time_point first_;
  Clock::time_point last_;
  testing::LocalHttpServer server_;
};

// Empties the job queue, then puts `n` jobs for `url` on it.
Error Preload(const testing::TestBroker& broker, const std::string& url, int n) {
  JobPublisher publisher(broker);
  if (Error purged = publisher.PurgeJobQueue()) return purged;
  for (int i = 0; i < n; ++i) publisher.Publish(JobFor(url, i));
  return publisher.Confirm();
}

long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// One drain per iteration through the plugin's consumer with `workers` workers, over TLS when
// `tls`.
void Drain(benchmark::State& state, std::chrono::milliseconds delay, int workers, int jobs,
           bool tls = false) {
  const testing::TestBroker* broker = tls ? TlsBrokerOrSkip(state) : BrokerOrSkip(state);
  if (broker == nullptr) return;
  TimedEndpoint endpoint(delay);
  DeliveryClient client;
  RabbitMQTimings timings;
  timings.cycle_wait = 0ms;
  DeliveryOptions delivery;
  delivery.Workers = workers;
  RabbitMQ rabbit(tls ? TlsSettings(*broker) : Settings(*broker), RealEnv(),
                  std::make_shared<const DayLog>(RealEnv()), timings, delivery);
  const MessageHandler handler = [&client](const std::string&, const Message& message) {
    return DeliverMessage(client, message);
  };
  for (auto _ : state) {
    if (Error error = Preload(*broker, endpoint.Url(), jobs)) {
      state.SkipWithError(error.text().c_str());
      break;
    }
    endpoint.Reset();
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(handler, rabbit.log()), stop);
    });
    const double span = endpoint.AwaitSpan(jobs);
    if (span < 0) {
      state.SkipWithError("the drain did not finish");
      break;
    }
    state.SetIterationTime(span);
  }
  state.SetItemsProcessed(state.iterations() * jobs);
  if (delay.count() > 0) state.counters["ideal_per_second"] = workers * 1000.0 / delay.count();
  if (workers == 64) state.counters["peak_rss_MiB"] = PeakRssKiB() / 1024.0;
}

constexpr int kFastJobs = 2000;

void BM_DrainDefault(benchmark::State& state) { Drain(state, 0ms, 1, kFastJobs); }
BENCHMARK(BM_DrainDefault)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The default drain with the consumer's connection over TLS (the jobs are preloaded plain).
void BM_TlsDrainDefault(benchmark::State& state) { Drain(state, 0ms, 1, kFastJobs, true); }
BENCHMARK(BM_TlsDrainDefault)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_DrainSlowEndpoint(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  // About two seconds of ideal work per run.
  Drain(state, 50ms, workers, std::max(40, workers * 40));
}
BENCHMARK(BM_DrainSlowEndpoint)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Arg(64)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// The floor of the default drain: the bare libraries, one job at a time.
void BM_BareDrainLoop(benchmark::State& state) {
  const testing::TestBroker* broker = BrokerOrSkip(state);
  if (broker == nullptr) return;
  TimedEndpoint endpoint(0ms);
  const std::string host = broker->hostport.substr(0, broker->hostport.find(':'));
  const int port = std::stoi(broker->hostport.substr(broker->hostport.find(':') + 1));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string url = endpoint.Url();
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
  for (auto _ : state) {
    if (Error error = Preload(*broker, url, kFastJobs)) {
      state.SkipWithError(error.text().c_str());
      break;
    }
    endpoint.Reset();
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    bool ok = amqp_socket_open(socket, host.c_str(), port) == AMQP_STATUS_OK &&
              amqp_login(conn, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, broker->user.c_str(),
                         broker->pass.c_str())
                      .reply_type == AMQP_RESPONSE_NORMAL &&
              amqp_channel_open(conn, 1) != nullptr &&
              amqp_basic_qos(conn, 1, 0, 1, 0) != nullptr &&
              amqp_basic_consume(conn, 1, amqp_cstring_bytes("eventos_webhooks"), amqp_empty_bytes,
                                 0, 0, 0, amqp_empty_table) != nullptr;
    for (int i = 0; ok && i < kFastJobs; ++i) {
      amqp_envelope_t envelope;
      amqp_maybe_release_buffers(conn);
      ok = amqp_consume_message(conn, &envelope, nullptr, 0).reply_type == AMQP_RESPONSE_NORMAL;
      if (!ok) break;
      // The job's body is the JSON record; posting it whole is the same work for the endpoint.
      curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, envelope.message.body.bytes);
      curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(envelope.message.body.len));
      long status = 0;
      ok = curl_easy_perform(easy.get()) == CURLE_OK &&
           curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
           status == 200 && amqp_basic_ack(conn, 1, envelope.delivery_tag, 0) == AMQP_STATUS_OK;
      amqp_destroy_envelope(&envelope);
    }
    amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
    const double span = ok ? endpoint.AwaitSpan(kFastJobs) : -1;
    if (span < 0) {
      state.SkipWithError("bare drain failed");
      break;
    }
    state.SetIterationTime(span);
  }
  state.SetItemsProcessed(state.iterations() * kFastJobs);
  curl_slist_free_all(headers);
}
BENCHMARK(BM_BareDrainLoop)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

const std::string kPublishedJob =
    "{\"endpoint\":\"http://127.0.0.1:9/hook\",\"headers\":{\"X-Token\":\"abc\"},"
    "\"expectcode\":200,\"body\":\"eyJpZCI6MX0=\",\"idevento\":\"1234\"}";

void PurgeJobQueue(const testing::TestBroker& broker) {
  auto connection = DialBroker(BrokerAddress::Build(broker.user, broker.pass, broker.hostport));
  if (!connection.ok()) return;
  auto channel = OpenBrokerChannel(**connection);
  if (channel.ok()) {
    (*channel)->PurgeQueue(kJobQueueName).error().IgnoreError();
    CloseChannel(**channel).IgnoreError();
  }
  CloseConnection(**connection).IgnoreError();
}

// Head-of-line blocking: jobs alternate between an endpoint that answers 500 and one that
// answers 200, published 10 ms apart while the consumer (one worker) runs; the figure is the
// healthy jobs' time from publish to delivery. Every wait is shortened to 20 ms: inline, each
// failing job holds the consumer for its four waits (up to 31 minutes with the production
// schedule); through delay queues it holds the consumer only while a copy is confirmed.
constexpr int kHeadOfLineJobs = 100;  // half of them failing
constexpr auto kHeadOfLinePace = 10ms;

// Records when each healthy job (target "/ok/<n>") arrived; failing jobs get a 500.
class HealthyAndFailingEndpoints {
 public:
  HealthyAndFailingEndpoints()
      : server_([this](const testing::HttpRequest& request, testing::HttpConnection& connection) {
          if (request.target.rfind("/ok/", 0) != 0) {
            connection.Write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
            return;
          }
          const int n = std::stoi(request.target.substr(4));
          {
            MutexLock lock(mu_);
            if (!arrived_.contains(n)) arrived_[n] = Clock::now();
          }
          cv_.NotifyAll();
          connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        }) {
    server_.StopRecording();
  }

  std::string Url(int n, bool healthy) const {
    return server_.Url((healthy ? "/ok/" : "/fail/") + std::to_string(n));
  }

  // When every one of `n` healthy jobs arrived; empty on timeout.
  std::map<int, Clock::time_point> AwaitHealthy(size_t n) {
    MutexLock lock(mu_);
    if (!cv_.WaitFor(mu_, 300s, [&] { return arrived_.size() >= n; })) return {};
    return arrived_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::map<int, Clock::time_point> arrived_;
  testing::LocalHttpServer server_;
};

// Purges the job queue and deletes the delay queues of `timings`, so that no copy of an earlier
// run comes back into the next one.
void EmptyJobQueues(const testing::TestBroker& broker, const RabbitMQTimings& timings) {
  PurgeJobQueue(broker);
  auto connection = DialBroker(BrokerAddress::Build(broker.user, broker.pass, broker.hostport));
  if (!connection.ok()) return;
  auto channel = OpenBrokerChannel(**connection);
  if (channel.ok()) {
    for (const auto wait : timings.retry_waits) {
      (*channel)->DeleteQueue(DelayQueueName(wait)).error().IgnoreError();
    }
    CloseChannel(**channel).IgnoreError();
  }
  CloseConnection(**connection).IgnoreError();
}

void HeadOfLine(benchmark::State& state, RetryMode mode) {
  const testing::TestBroker* broker = BrokerOrSkip(state);
  if (broker == nullptr) return;
  RabbitMQTimings timings;
  timings.cycle_wait = 0ms;
  timings.retry_waits = {20ms, 20ms, 20ms, 20ms};
  // Queued: no wait may stay in the consumer.
  if (mode == RetryMode::kQueue) timings.hold.unacked_hold = 0ms;
  DeliveryClient client;
  RabbitMQ rabbit(Settings(*broker), RealEnv(), std::make_shared<const DayLog>(RealEnv()), timings,
                  DeliveryOptions{.Retries = mode});
  const MessageHandler handler = [&client](const std::string&, const Message& message) {
    return DeliverMessage(client, message);
  };
  std::vector<double> micros;
  for (auto _ : state) {
    HealthyAndFailingEndpoints endpoints;
    EmptyJobQueues(*broker, timings);
    Result<std::unique_ptr<BrokerConnection>> connection =
        DialBroker(BrokerAddress::Build(broker->user, broker->pass, broker->hostport));
    Result<std::unique_ptr<BrokerChannel>> channel =
        connection.ok() ? OpenBrokerChannel(**connection)
                        : Result<std::unique_ptr<BrokerChannel>>(connection.error());
    if (!channel.ok() || (*channel)->SelectConfirms()) {
      state.SkipWithError("publishing channel failed");
      break;
    }
    std::map<int, Clock::time_point> published;
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(handler, rabbit.log()), stop);
    });
    PublishProperties properties;
    properties.content_type = "text/plain";
    properties.delivery_mode = 2;
    Error error;
    for (int i = 0; i < kHeadOfLineJobs && !error; ++i) {
      const bool healthy = i % 2 == 1;
      const auto at = Clock::now();
      error =
          (*channel)->Publish("", kJobQueueName, properties, JobFor(endpoints.Url(i, healthy), i));
      if (!error) error = (*channel)->WaitForConfirms();
      if (healthy) published[i] = at;
      std::this_thread::sleep_until(at + kHeadOfLinePace);
    }
    CloseChannel(**channel).IgnoreError();
    CloseConnection(**connection).IgnoreError();
    const std::map<int, Clock::time_point> arrived =
        error ? std::map<int, Clock::time_point>{} : endpoints.AwaitHealthy(published.size());
    if (arrived.empty()) {
      state.SkipWithError(error ? error.text().c_str() : "the healthy jobs did not arrive");
      break;
    }
    std::vector<double> run;
    for (const auto& [n, at] : published) {
      run.push_back(std::chrono::duration<double, std::micro>(arrived.at(n) - at).count());
    }
    std::sort(run.begin(), run.end());
    // The iteration's time is its healthy p99, so that run.sh compares the two modes by it.
    state.SetIterationTime(run[static_cast<size_t>(0.99 * (run.size() - 1))] / 1e6);
    micros.insert(micros.end(), run.begin(), run.end());
    // The failing jobs' remaining attempts end with the consumer; their copies are dropped.
    consumer.request_stop();
  }
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }
  EmptyJobQueues(*broker, timings);
}

void BM_HeadOfLineQueuedRetries(benchmark::State& state) { HeadOfLine(state, RetryMode::kQueue); }
BENCHMARK(BM_HeadOfLineQueuedRetries)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_HeadOfLineInlineRetries(benchmark::State& state) { HeadOfLine(state, RetryMode::kInline); }
BENCHMARK(BM_HeadOfLineInlineRetries)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// SendMessage with `publisher: shared`: log lines, publish, confirm; over TLS when `tls`.
void SharedPublisher(benchmark::State& state, bool tls) {
  const testing::TestBroker* broker = tls ? TlsBrokerOrSkip(state) : BrokerOrSkip(state);
  if (broker == nullptr) return;
  RabbitMQSettings settings = tls ? TlsSettings(*broker) : Settings(*broker);
  settings.Publisher = PublisherMode::kShared;
  RabbitMQ rabbit(settings, RealEnv(), std::make_shared<const DayLog>(RealEnv()));
  for (auto _ : state) {
    if (Error error = rabbit.SendMessage("1234", kPublishedJob)) {
      state.SkipWithError(error.text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  PurgeJobQueue(*broker);
}

void BM_SharedPublisher(benchmark::State& state) { SharedPublisher(state, false); }
BENCHMARK(BM_SharedPublisher)->UseRealTime()->MinTime(3.0);

void BM_TlsSharedPublisher(benchmark::State& state) { SharedPublisher(state, true); }
BENCHMARK(BM_TlsSharedPublisher)->UseRealTime()->MinTime(3.0);

// SendMessage with `publisher: shared` from 16 host calls at once (16 threads, one plugin):
// items per second is the sum over the callers.
void BM_SharedPublisher16Callers(benchmark::State& state) {
  const testing::TestBroker* broker = BrokerOrSkip(state);
  if (broker == nullptr) return;
  // One plugin for every caller thread and every round; never destroyed (its threads are the
  // benchmark's).
  static RabbitMQ* const rabbit = [&] {
    RabbitMQSettings settings = Settings(*broker);
    settings.Publisher = PublisherMode::kShared;
    return new RabbitMQ(settings, RealEnv(), std::make_shared<const DayLog>(RealEnv()));
  }();
  for (auto _ : state) {
    if (Error error = rabbit->SendMessage("1234", kPublishedJob)) {
      state.SkipWithError(error.text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) PurgeJobQueue(*broker);
}
BENCHMARK(BM_SharedPublisher16Callers)->Threads(16)->UseRealTime()->MinTime(3.0);

// The shared publisher alone, without the two day-file lines of every SendMessage: shows how
// much of the gap to the floor is the logging.
void BM_SharedPublisherWithoutLogs(benchmark::State& state) {
  const testing::TestBroker* broker = BrokerOrSkip(state);
  if (broker == nullptr) return;
  const BrokerAddress address = BrokerAddress::Build(broker->user, broker->pass, broker->hostport);
  RabbitMQSettings settings;
  settings.Publisher = PublisherMode::kShared;
  const std::unique_ptr<Publisher> publisher =
      MakePublisher(settings, [&] { return DialBroker(address); });
  for (auto _ : state) {
    if (Error error = publisher->Publish(kPublishedJob,
                                         std::chrono::steady_clock::now() + kBrokerCallTimeout)) {
      state.SkipWithError(error.text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  PurgeJobQueue(*broker);
}
BENCHMARK(BM_SharedPublisherWithoutLogs)->UseRealTime()->MinTime(3.0);

// The floor: the bare library publishing on one channel in confirm mode, waiting for each
// message's basic.ack.
void BM_BareConfirmedChannel(benchmark::State& state) {
  const testing::TestBroker* broker = BrokerOrSkip(state);
  if (broker == nullptr) return;
  const std::string host = broker->hostport.substr(0, broker->hostport.find(':'));
  const int port = std::stoi(broker->hostport.substr(broker->hostport.find(':') + 1));
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  bool ok = amqp_socket_open(socket, host.c_str(), port) == AMQP_STATUS_OK &&
            amqp_login(conn, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, broker->user.c_str(),
                       broker->pass.c_str())
                    .reply_type == AMQP_RESPONSE_NORMAL &&
            amqp_channel_open(conn, 1) != nullptr &&
            amqp_queue_declare(conn, 1, amqp_cstring_bytes("eventos_webhooks"), 0, 1, 0, 0,
                               amqp_empty_table) != nullptr &&
            amqp_confirm_select(conn, 1) != nullptr;
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 2;
  for (auto _ : state) {
    if (!ok) break;
    ok = amqp_basic_publish(conn, 1, amqp_cstring_bytes(""), amqp_cstring_bytes("eventos_webhooks"),
                            0, 0, &props,
                            amqp_cstring_bytes(kPublishedJob.c_str())) == AMQP_STATUS_OK;
    amqp_frame_t frame;
    while (ok) {
      ok = amqp_simple_wait_frame(conn, &frame) == AMQP_STATUS_OK;
      if (ok && frame.frame_type == AMQP_FRAME_METHOD &&
          frame.payload.method.id == AMQP_BASIC_ACK_METHOD) {
        break;
      }
    }
  }
  if (!ok) state.SkipWithError("bare confirmed publish failed");
  state.SetItemsProcessed(state.iterations());
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  PurgeJobQueue(*broker);
}
BENCHMARK(BM_BareConfirmedChannel)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace whk

int main(int argc, char** argv) { return whk::RunBenchmarksInScratchDirectory(argc, argv); }
