// Limited targets through the plugin's own consumer (the WebHook's attempts, RabbitMQ's
// consumer, a real node, real endpoints on 127.0.0.1), each figure beside its floor:
//  - 20 jobs for a target limited to 20 requests a second (burst 2) and 2 in flight, against an
//    endpoint that answers after 60 ms, 4 workers: seconds from the consumer's start to the
//    20th POST, beside the time the limits allow (computed), how many attempts the plugin was
//    asked for (each admission check counts) and how many of them deferred the job to a delay
//    queue (0: every wait was a moment spent in the target's lane);
//  - a healthy target's latency (publish to POST) while 200 jobs of that limited target wait,
//    beside the same with no limited jobs;
//  - draining 500 jobs to a signed target, beside the same target unsigned.
// Each figure is the median of three repetitions. Needs a node:
// eval "$(scripts/rabbitmq-node.sh start)"; then build/lanes_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "bench_broker.h"
#include "bench_jobs.h"
#include "config/config.h"
#include "delivery/day_log.h"
#include "delivery/deliveries.h"
#include "delivery/message.h"
#include "delivery/signing.h"
#include "http/delivery_client.h"
#include "jobqueue/broker_nodes.h"
#include "jobqueue/consumer.h"
#include "jobqueue/queue_names.h"
#include "jobqueue/retry_schedule.h"
#include "logjson/framework_logger.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"
#include "scratch_directory_main.h"
#include "support/http_test_server.h"
#include "support/test_broker.h"
#include "webhooks/rabbitmq.h"

namespace whk {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the consumer asked of the plugin: every attempt, also one a limit held back; `deferred`
// of them were held back for longer than a moment (the job goes to a delay queue).
struct ConsumerCounts {
  std::atomic<int> attempts{0};
  std::atomic<int> deferred{0};
};

// The plugin's attempts, counted.
class CountingJobs final : public JobHandler {
 public:
  CountingJobs(JobHandler& inner, ConsumerCounts& counts) : inner_(inner), counts_(counts) {}

  std::unique_ptr<TakenJob> Take(const Delivery& delivery) override {
    return std::make_unique<Job>(inner_.Take(delivery), counts_);
  }
  bool HasLimits() const override { return inner_.HasLimits(); }

 private:
  class Job final : public TakenJob {
   public:
    Job(std::unique_ptr<TakenJob> inner, ConsumerCounts& counts)
        : inner_(std::move(inner)), counts_(counts) {}
    const std::string& Lane() const override { return inner_->Lane(); }
    const std::vector<std::chrono::milliseconds>* RetryWaits() const override {
      return inner_->RetryWaits();
    }
    JobOutcome Attempt(int attempt, bool last) override {
      counts_.attempts.fetch_add(1, std::memory_order_relaxed);
      JobOutcome outcome = inner_->Attempt(attempt, last);
      if (outcome.kind == JobOutcome::Kind::kDeferred &&
          (!outcome.moment || outcome.after > kLongestLaneWait)) {
        counts_.deferred.fetch_add(1, std::memory_order_relaxed);
      }
      return outcome;
    }

   private:
    const std::unique_ptr<TakenJob> inner_;
    ConsumerCounts& counts_;
  };

  JobHandler& inner_;
  ConsumerCounts& counts_;
};

// The plugin's consumer as the plugin runs it (production timings, but no wait before the first
// cycle): the Deliveries built from `config` as the handler of RabbitMQ's consumer, until
// `stop`. The only place that knows how the consumer and the plugin meet.
void RunPluginConsumer(const Config& config, ConsumerCounts& counts, std::stop_token stop) {
  RabbitMQTimings timings;
  timings.cycle_wait = 0ms;
  auto log = std::make_shared<const DayLog>(RealEnv());
  auto rabbit =
      std::make_shared<RabbitMQ>(config.RabbitMQ, RealEnv(), log, timings, config.Delivery);
  Deliveries deliveries(config.Targets, std::make_shared<DeliveryClient>(), log);
  CountingJobs jobs(deliveries, counts);
  rabbit->ReceiveJobsUntil(jobs, stop);
}

// The job number a bench job's body carries ({"event":...,"n":<number>}); -1 if none.
int JobNumber(const std::string& body) {
  const size_t at = body.find("\"n\":");
  if (at == std::string::npos) return -1;
  try {
    return std::stoi(body.substr(at + 4));
  } catch (...) {
    return -1;
  }
}

// An endpoint that answers 200 after `delay` and records each POST's arrival, its job number
// and whether it was signed.
class Endpoint {
 public:
  struct Post {
    Clock::time_point at;
    int job = -1;
    bool signed_post = false;
  };

  explicit Endpoint(std::chrono::milliseconds delay)
      : server_([this, delay](const testing::HttpRequest& request,
                              testing::HttpConnection& connection) {
          const int now_in_flight = ++in_flight_;
          int most = most_in_flight_.load();
          while (now_in_flight > most &&
                 !most_in_flight_.compare_exchange_weak(most, now_in_flight)) {
          }
          Post post{Clock::now(), JobNumber(request.body),
                    request.Header(kWebhookSignatureHeader).has_value()};
          bool reached = false;
          {
            MutexLock lock(mu_);
            post.at = Clock::now();
            posts_.push_back(post);
            jobs_.insert(post.job);
            reached = jobs_.size() == awaited_;
          }
          // Only the awaited POST wakes the waiting thread: a wake-up per POST would take a
          // core from the deliveries being measured.
          if (reached) cv_.NotifyAll();
          if (delay.count() > 0) std::this_thread::sleep_for(delay);
          --in_flight_;
          connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        }) {
    server_.StopRecording();
  }

  std::string Url() const { return server_.Url("/hook"); }
  int MostInFlight() const { return most_in_flight_.load(); }

  // The POSTs, in arrival order, once `n` different jobs arrived; empty on timeout.
  std::vector<Post> Await(size_t n) {
    MutexLock lock(mu_);
    awaited_ = n;
    if (!cv_.WaitFor(mu_, 300s, [&] { return jobs_.size() >= n; })) return {};
    return posts_;
  }

 private:
  std::atomic<int> in_flight_{0};
  std::atomic<int> most_in_flight_{0};
  Mutex mu_;
  CondVar cv_;
  std::vector<Post> posts_;
  std::set<int> jobs_;
  size_t awaited_ = 0;
  testing::LocalHttpServer server_;
};

// The first POST of each job, by job number.
std::vector<std::optional<Clock::time_point>> FirstArrivals(
    const std::vector<Endpoint::Post>& posts, int jobs) {
  std::vector<std::optional<Clock::time_point>> first(jobs);
  for (const Endpoint::Post& post : posts) {
    if (post.job >= 0 && post.job < jobs && !first[post.job]) first[post.job] = post.at;
  }
  return first;
}

// When the POST arrived that completed `n` different jobs.
Clock::time_point NthJobArrival(const std::vector<Endpoint::Post>& posts, size_t n) {
  std::set<int> seen;
  for (const Endpoint::Post& post : posts) {
    seen.insert(post.job);
    if (seen.size() == n) return post.at;
  }
  return posts.back().at;
}

// Empties the job queue and deletes the delay queues, so that nothing of an earlier run (jobs
// left waiting, deferred copies) comes back into the next one.
void EmptyJobQueues(const testing::TestBroker& broker) {
  auto connection = DialBroker(BrokerAddress::Build(broker.user, broker.pass, broker.hostport));
  if (!connection.ok()) return;
  auto channel = OpenBrokerChannel(**connection);
  if (channel.ok()) {
    (*channel)->PurgeQueue(kJobQueueName).error().IgnoreError();
    for (const auto wait : kDeferWaits) {
      (*channel)->DeleteQueue(DelayQueueName(wait)).error().IgnoreError();
    }
    for (const auto wait : kRetryWaits) {
      (*channel)->DeleteQueue(DelayQueueName(wait)).error().IgnoreError();
    }
    CloseChannel(**channel).IgnoreError();
  }
  CloseConnection(**connection).IgnoreError();
}

// Puts `n` jobs for `url` on the emptied job queue.
Error Preload(const testing::TestBroker& broker, const std::string& url, int n) {
  EmptyJobQueues(broker);
  JobPublisher publisher(broker);
  for (int i = 0; i < n; ++i) publisher.Publish(JobFor(url, i));
  return publisher.Confirm();
}

Target MakeTarget(const std::string& url) {
  Target target;
  target.Endpoint = url;
  target.ExpectCode = 200;
  target.Events = {"alta"};
  return target;
}

// The limited target: 20 requests a second (burst 2), 2 in flight.
constexpr double kRatePerSecond = 20;
constexpr int kRateBurst = 2;
constexpr int kMaxInFlight = 2;
constexpr auto kLimitedAnswer = 60ms;
constexpr int kWorkers = 4;

Target LimitedTarget(const std::string& url) {
  Target target = MakeTarget(url);
  target.Protection.Rate = RateLimitSettings{kRatePerSecond, kRateBurst};
  target.Protection.MaxInFlight = kMaxInFlight;
  return target;
}

// Seconds from the start until the last of `jobs` requests (all waiting at the start) may begin
// under a token bucket of `burst` tokens refilled at `per_second`, with at most `in_flight`
// requests of `answer` seconds each at once.
double LimitsAllow(int jobs, double per_second, int burst, int in_flight, double answer) {
  std::vector<double> starts;
  double tokens = burst;
  double last = 0;  // when the previous request began (and took its token)
  for (int i = 0; i < jobs; ++i) {
    double at = last;
    // Requests end in the order they began: the one `in_flight` back frees the place.
    if (i >= in_flight) at = std::max(at, starts[i - in_flight] + answer);
    double available = std::min<double>(burst, tokens + (at - last) * per_second);
    if (available < 1) {
      at += (1 - available) / per_second;
      available = 1;
    }
    tokens = available - 1;
    last = at;
    starts.push_back(at);
  }
  return starts.empty() ? 0 : starts.back();
}

constexpr int kLimitedJobs = 20;

void BM_LimitedTarget20Jobs(benchmark::State& state) {
  const testing::TestBroker* broker = BrokerOrSkip(state);
  if (broker == nullptr) return;
  Endpoint endpoint(kLimitedAnswer);
  Config config;
  config.Targets = {LimitedTarget(endpoint.Url())};
  config.RabbitMQ = Settings(*broker);
  config.Delivery.Workers = kWorkers;
  const double floor = LimitsAllow(kLimitedJobs, kRatePerSecond, kRateBurst, kMaxInFlight,
                                   std::chrono::duration<double>(kLimitedAnswer).count());
  ConsumerCounts counts;
  double seconds = 0;
  for (auto _ : state) {
    if (Error error = Preload(*broker, endpoint.Url(), kLimitedJobs)) {
      state.SkipWithError(error.text().c_str());
      break;
    }
    const auto start = Clock::now();
    std::vector<Endpoint::Post> posts;
    {
      std::jthread consumer([&](std::stop_token stop) { RunPluginConsumer(config, counts, stop); });
      posts = endpoint.Await(kLimitedJobs);
    }
    if (posts.empty()) {
      state.SkipWithError("the limited target's jobs did not all arrive");
      break;
    }
    seconds = std::chrono::duration<double>(NthJobArrival(posts, kLimitedJobs) - start).count();
    state.SetIterationTime(seconds);
  }
  EmptyJobQueues(*broker);
  state.counters["floor_s"] = floor;
  state.counters["ratio_to_floor"] = seconds / floor;
  // Deliveries handed to the plugin for the 20 jobs: each one beyond 20 is a job that went
  // through a delay queue and came back.
  state.counters["attempts"] = counts.attempts.load();
  state.counters["deferrals"] = counts.deferred.load();
  state.counters["most_in_flight"] = endpoint.MostInFlight();
}
// One iteration per repetition: each repetition's counters are its own.
BENCHMARK(BM_LimitedTarget20Jobs)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

// A healthy target beside the limited one: the limited target's jobs are on the queue when the
// consumer starts; the healthy target's are published one every 5 ms while it runs, and each
// one's latency is from its publish to its POST.
constexpr int kLimitedBacklog = 200;
constexpr int kHealthyJobs = 200;
constexpr auto kHealthyPace = 5ms;

void HealthyLatency(benchmark::State& state, int limited_jobs) {
  const testing::TestBroker* broker = BrokerOrSkip(state);
  if (broker == nullptr) return;
  Endpoint limited(kLimitedAnswer);
  Endpoint healthy(0ms);
  Config config;
  config.Targets = {LimitedTarget(limited.Url()), MakeTarget(healthy.Url())};
  config.RabbitMQ = Settings(*broker);
  config.Delivery.Workers = kWorkers;
  ConsumerCounts counts;
  std::vector<double> millis;
  for (auto _ : state) {
    if (Error error = Preload(*broker, limited.Url(), limited_jobs)) {
      state.SkipWithError(error.text().c_str());
      break;
    }
    JobPublisher publisher(*broker);
    std::vector<Clock::time_point> published;
    std::vector<Endpoint::Post> posts;
    {
      std::jthread consumer([&](std::stop_token stop) { RunPluginConsumer(config, counts, stop); });
      for (int i = 0; i < kHealthyJobs && !publisher.error(); ++i) {
        const auto at = Clock::now();
        publisher.Publish(JobFor(healthy.Url(), i));
        published.push_back(at);
        std::this_thread::sleep_until(at + kHealthyPace);
      }
      if (!publisher.Confirm()) posts = healthy.Await(kHealthyJobs);
    }
    if (publisher.error() || posts.empty()) {
      state.SkipWithError(publisher.error() ? publisher.error().text().c_str()
                                            : "the healthy jobs did not all arrive");
      break;
    }
    const auto arrived = FirstArrivals(posts, kHealthyJobs);
    if (std::any_of(arrived.begin(), arrived.end(), [](const auto& at) { return !at; })) {
      state.SkipWithError("a healthy job's POST carried no job number");
      break;
    }
    for (int i = 0; i < kHealthyJobs; ++i) {
      millis.push_back(
          std::chrono::duration<double, std::milli>(*arrived[i] - published[i]).count());
    }
  }
  EmptyJobQueues(*broker);
  if (millis.empty()) return;
  std::sort(millis.begin(), millis.end());
  auto at = [&](double q) { return millis[static_cast<size_t>(q * (millis.size() - 1))]; };
  // The repetition's time is its healthy p99, so that the two are compared by it.
  state.SetIterationTime(at(0.99) / 1e3);
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["attempts"] = counts.attempts.load();
  state.counters["deferrals"] = counts.deferred.load();
}

void BM_HealthyBesideLimited(benchmark::State& state) { HealthyLatency(state, kLimitedBacklog); }
BENCHMARK(BM_HealthyBesideLimited)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

// The floor: the same healthy jobs with no limited job waiting.
void BM_HealthyAlone(benchmark::State& state) { HealthyLatency(state, 0); }
BENCHMARK(BM_HealthyAlone)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

// Draining preloaded jobs to a target that answers at once, default settings (one worker),
// first POST to last; signed with one key, or not.
constexpr int kDrainJobs = 500;

const SigningKeys& Keys() {
  static const SigningKeys keys{{*DecodeSigningSecret("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw")}};
  return keys;
}

void Drain(benchmark::State& state, bool signed_target) {
  const testing::TestBroker* broker = BrokerOrSkip(state);
  if (broker == nullptr) return;
  Endpoint endpoint(0ms);
  Config config;
  config.Targets = {MakeTarget(endpoint.Url())};
  if (signed_target) config.Targets[0].Signing = Keys();
  config.RabbitMQ = Settings(*broker);
  ConsumerCounts counts;
  for (auto _ : state) {
    if (Error error = Preload(*broker, endpoint.Url(), kDrainJobs)) {
      state.SkipWithError(error.text().c_str());
      break;
    }
    std::vector<Endpoint::Post> posts;
    {
      std::jthread consumer([&](std::stop_token stop) { RunPluginConsumer(config, counts, stop); });
      posts = endpoint.Await(kDrainJobs);
    }
    if (posts.empty()) {
      state.SkipWithError("the drain did not finish");
      break;
    }
    const bool all_as_configured = std::all_of(posts.begin(), posts.end(), [&](const auto& post) {
      return post.signed_post == signed_target;
    });
    if (!all_as_configured) {
      state.SkipWithError(signed_target ? "a POST was not signed" : "a POST was signed");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(NthJobArrival(posts, kDrainJobs) - posts.front().at).count());
  }
  EmptyJobQueues(*broker);
  state.SetItemsProcessed(state.iterations() * kDrainJobs);
}

void BM_SignedDelivery(benchmark::State& state) { Drain(state, true); }
BENCHMARK(BM_SignedDelivery)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

void BM_UnsignedDelivery(benchmark::State& state) { Drain(state, false); }
BENCHMARK(BM_UnsignedDelivery)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace whk

int main(int argc, char** argv) { return whk::RunBenchmarksInScratchDirectory(argc, argv); }
