// Ordered delivery (`ordered: true`) through the plugin's own consumer (the WebHook's attempts,
// RabbitMQ's consumer, a real node, real endpoints on 127.0.0.1), each figure beside its floor:
//  - draining 300 preloaded jobs of one ordered target to an endpoint that answers at once,
//    one worker, first POST to last, beside the same jobs of the same target unordered (the
//    default single-worker drain). Goal: at least 0.8x the default's rate (a time ratio of at
//    most 1.25);
//  - 32 ordered targets, 40 preloaded jobs each, 32 workers, endpoints that answer after 50 ms:
//    jobs per second from the first POST to the end of the last, beside the ideal 640 jobs/s
//    (32 workers / 50 ms). Goal: at least 90 % of the ideal. The same jobs unordered are shown
//    as a reference;
//  - an unordered target's latency (publish to POST) while an ordered target's head job fails
//    (every ordered job answers 500 through its whole schedule, shortened to 20 ms waits, so
//    heads keep failing all run long and a backlog waits behind them), beside the unordered
//    target alone (no ordered target configured: today's path) and beside a healthy ordered
//    target published at the same pace. Goal: its p99 unchanged.
// Every ordered run also checks that each ordered target got its jobs in order; a run that
// finds one out of order fails. Each figure is the median of three repetitions. Needs a node:
// eval "$(scripts/rabbitmq-node.sh start)"; then build/ordered_bench (under a changing load, add
// --benchmark_enable_random_interleaving=true so that a figure and its floor take turns).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "bench_broker.h"
#include "bench_jobs.h"
#include "config/config.h"
#include "delivery/day_log.h"
#include "delivery/deliveries.h"
#include "delivery/message.h"
#include "http/delivery_client.h"
#include "jobqueue/broker_nodes.h"
#include "jobqueue/queue_names.h"
#include "jobqueue/retry_schedule.h"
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

// The plugin's consumer as the plugin runs it (production timings unless `timings` says
// otherwise, but no wait before the first cycle): the Deliveries built from `config` as the
// handler of RabbitMQ's consumer, until `stop`. A new consumer per run, so that nothing one
// run kept of an ordered job's progress reaches the next.
void RunPluginConsumer(const Config& config, RabbitMQTimings timings, std::stop_token stop) {
  timings.cycle_wait = 0ms;
  auto log = std::make_shared<const DayLog>(RealEnv());
  auto rabbit =
      std::make_shared<RabbitMQ>(config.RabbitMQ, RealEnv(), log, timings, config.Delivery);
  Deliveries deliveries(config.Targets, std::make_shared<DeliveryClient>(), log);
  rabbit->ReceiveJobsUntil(deliveries, stop);
}

// The number after `key` in `text`; -1 if none.
int NumberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  try {
    return std::stoi(text.substr(at + key.size()));
  } catch (...) {
    return -1;
  }
}

// One server for every target of a run: target k is the path /t/<k>, a distinct endpoint (so
// a queue and a lane of its own). Answers 500 to the targets in `failing` and 200 after `delay`
// to the others, and records when each job's first successful POST arrived and the order in
// which each target got its jobs.
class Endpoints {
 public:
  Endpoints(std::chrono::milliseconds delay, std::set<int> failing = {})
      : server_([this, delay, failing](const testing::HttpRequest& request,
                                       testing::HttpConnection& connection) {
          const auto now = Clock::now();
          const int target = NumberAfter(request.target, "/t/");
          const int job = NumberAfter(request.body, "\"n\":");
          if (failing.contains(target)) {
            failed_.fetch_add(1, std::memory_order_relaxed);
            connection.Write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
            return;
          }
          bool reached = false;
          {
            MutexLock lock(mu_);
            order_[target].push_back(job);
            if (first_.emplace(std::pair{target, job}, now).second) {
              if (awaited_target_ < 0 || awaited_target_ == target) ++counted_;
              reached = counted_ == awaited_;
            }
          }
          // Only the awaited POST wakes the waiting thread: a wake-up per POST would take a
          // core from the deliveries being measured.
          if (reached) cv_.NotifyAll();
          if (delay.count() > 0) std::this_thread::sleep_for(delay);
          connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        }) {
    server_.StopRecording();
  }

  std::string Url(int target) const { return server_.Url("/t/" + std::to_string(target)); }

  // Waits until `n` different jobs (of `target`, or of every target for -1) arrived; false on
  // timeout.
  bool Await(int target, size_t n) {
    MutexLock lock(mu_);
    awaited_target_ = target;
    counted_ = 0;
    for (const auto& [key, at] : first_) {
      if (target < 0 || key.first == target) ++counted_;
    }
    awaited_ = n;
    const auto deadline = Clock::now() + 300s;
    while (counted_ < n) {
      if (!cv_.WaitUntil(mu_, deadline) && counted_ < n) return false;
    }
    return true;
  }

  // When job `job` of `target` first arrived, if it did.
  std::optional<Clock::time_point> FirstArrival(int target, int job) const {
    MutexLock lock(mu_);
    const auto it = first_.find({target, job});
    if (it == first_.end()) return std::nullopt;
    return it->second;
  }

  // The first and the last first arrival of every job.
  std::pair<Clock::time_point, Clock::time_point> Span() const {
    MutexLock lock(mu_);
    Clock::time_point first = Clock::time_point::max();
    Clock::time_point last = Clock::time_point::min();
    for (const auto& [key, at] : first_) {
      first = std::min(first, at);
      last = std::max(last, at);
    }
    return {first, last};
  }

  // True when `target` got its jobs in ascending order, each one's repeats (at the head only)
  // folded.
  bool InOrder(int target) const {
    MutexLock lock(mu_);
    const auto it = order_.find(target);
    if (it == order_.end()) return true;
    int last = -1;
    for (const int job : it->second) {
      if (job < last) return false;
      last = job;
    }
    return true;
  }

  int Failed() const { return failed_.load(); }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  std::map<std::pair<int, int>, Clock::time_point> first_ GUARDED_BY(mu_);
  std::map<int, std::vector<int>> order_ GUARDED_BY(mu_);
  int awaited_target_ GUARDED_BY(mu_) = -1;
  size_t awaited_ GUARDED_BY(mu_) = 0;
  size_t counted_ GUARDED_BY(mu_) = 0;
  std::atomic<int> failed_{0};
  testing::LocalHttpServer server_;
};

// The waits every run uses: the production schedule's waits, or `retry_waits` when set.
RabbitMQTimings Timings(std::chrono::milliseconds retry_wait = 0ms) {
  RabbitMQTimings timings;
  if (retry_wait > 0ms) timings.retry_waits = {retry_wait, retry_wait, retry_wait, retry_wait};
  return timings;
}

// Deletes the ordered queues and the delay queues of `timings` and purges the job queue, so
// that nothing of an earlier run (jobs left waiting or held) comes back into the next one.
void EmptyQueues(const testing::TestBroker& broker, const std::vector<std::string>& ordered,
                 const RabbitMQTimings& timings) {
  auto connection = DialBroker(BrokerAddress::Build(broker.user, broker.pass, broker.hostport));
  if (!connection.ok()) return;
  auto channel = OpenBrokerChannel(**connection);
  if (channel.ok()) {
    (*channel)->PurgeQueue(kJobQueueName).error().IgnoreError();
    for (const std::string& queue : ordered) (*channel)->DeleteQueue(queue).error().IgnoreError();
    for (const auto wait : timings.retry_waits) {
      (*channel)->DeleteQueue(DelayQueueName(wait)).error().IgnoreError();
    }
    for (const auto wait : timings.defer_waits) {
      (*channel)->DeleteQueue(DelayQueueName(wait)).error().IgnoreError();
    }
    CloseChannel(**channel).IgnoreError();
  }
  CloseConnection(**connection).IgnoreError();
}

Target MakeTarget(const std::string& url, bool ordered) {
  Target target;
  target.Endpoint = url;
  target.ExpectCode = 200;
  target.Events = {"alta"};
  target.Ordered = ordered;
  return target;
}

// A config of `targets` endpoints of `endpoints`, the first `ordered` of them ordered (their
// queues in Delivery.OrderedQueues, as the config's decoding fills it), with `workers`.
Config MakeConfig(const testing::TestBroker& broker, const Endpoints& endpoints, int targets,
                  int ordered, int workers) {
  Config config;
  config.RabbitMQ = Settings(broker);
  config.Delivery.Workers = workers;
  for (int k = 0; k < targets; ++k) {
    config.Targets.push_back(MakeTarget(endpoints.Url(k), k < ordered));
    if (k < ordered) config.Delivery.OrderedQueues.push_back(OrderedQueueName(endpoints.Url(k)));
  }
  return config;
}

// The queue a target's jobs are published to: its ordered queue, or the job queue.
std::string QueueOf(const Target& target) {
  return target.Ordered ? OrderedQueueName(target.Endpoint) : std::string(kJobQueueName);
}

// Empties the queues, then puts `jobs` jobs of every target of `config` on their queues, job i
// of each target in turn.
Error Preload(const testing::TestBroker& broker, const Config& config, int jobs,
              const RabbitMQTimings& timings) {
  EmptyQueues(broker, config.Delivery.OrderedQueues, timings);
  JobPublisher publisher(broker, config.Delivery.OrderedQueues);
  for (int i = 0; i < jobs; ++i) {
    for (const Target& target : config.Targets)
      publisher.Publish(QueueOf(target), JobFor(target.Endpoint, i));
  }
  return publisher.Confirm();
}

// Fails the run when an ordered target of `config` got its jobs out of order.
bool CheckOrder(benchmark::State& state, const Config& config, const Endpoints& endpoints) {
  for (size_t k = 0; k < config.Targets.size(); ++k) {
    if (config.Targets[k].Ordered && !endpoints.InOrder(static_cast<int>(k))) {
      state.SkipWithError("an ordered target got its jobs out of order");
      return false;
    }
  }
  return true;
}

// One ordered or unordered target that answers at once, default settings (one worker): 300
// preloaded jobs, first POST to last.
constexpr int kDrainJobs = 300;

void DrainOneTarget(benchmark::State& state, bool ordered) {
  const testing::TestBroker* broker = BrokerOrSkip(state);
  if (broker == nullptr) return;
  const RabbitMQTimings timings = Timings();
  for (auto _ : state) {
    Endpoints endpoints(0ms);
    const Config config = MakeConfig(*broker, endpoints, 1, ordered ? 1 : 0, 1);
    if (Error error = Preload(*broker, config, kDrainJobs, timings)) {
      state.SkipWithError(error.text().c_str());
      break;
    }
    bool arrived = false;
    {
      std::jthread consumer(
          [&](std::stop_token stop) { RunPluginConsumer(config, timings, stop); });
      arrived = endpoints.Await(-1, kDrainJobs);
    }
    EmptyQueues(*broker, config.Delivery.OrderedQueues, timings);
    if (!arrived) {
      state.SkipWithError("the drain did not finish");
      break;
    }
    if (!CheckOrder(state, config, endpoints)) break;
    const auto [first, last] = endpoints.Span();
    state.SetIterationTime(std::chrono::duration<double>(last - first).count());
  }
  state.SetItemsProcessed(state.iterations() * kDrainJobs);
}

void BM_OrderedOneTargetDrain(benchmark::State& state) { DrainOneTarget(state, true); }
// One iteration per repetition: each repetition's figures are its own.
BENCHMARK(BM_OrderedOneTargetDrain)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

// The floor: the same target unordered, the default single-worker drain.
void BM_DefaultOneTargetDrain(benchmark::State& state) { DrainOneTarget(state, false); }
BENCHMARK(BM_DefaultOneTargetDrain)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

// 32 targets, 32 workers, endpoints that answer after 50 ms, 40 jobs each (two seconds of ideal
// work). The time is from the first POST's arrival to the end of the last POST (its arrival
// plus the answer's 50 ms), so that the ideal is exactly 32 workers / 50 ms.
constexpr int kManyTargets = 32;
constexpr int kManyWorkers = 32;
constexpr auto kSlowAnswer = 50ms;
constexpr int kJobsPerTarget = 40;

void ManyTargets(benchmark::State& state, bool ordered) {
  const testing::TestBroker* broker = BrokerOrSkip(state);
  if (broker == nullptr) return;
  const RabbitMQTimings timings = Timings();
  constexpr int kJobs = kManyTargets * kJobsPerTarget;
  const double ideal = kManyWorkers / std::chrono::duration<double>(kSlowAnswer).count();
  double seconds = 0;
  for (auto _ : state) {
    Endpoints endpoints(kSlowAnswer);
    const Config config =
        MakeConfig(*broker, endpoints, kManyTargets, ordered ? kManyTargets : 0, kManyWorkers);
    if (Error error = Preload(*broker, config, kJobsPerTarget, timings)) {
      state.SkipWithError(error.text().c_str());
      break;
    }
    bool arrived = false;
    {
      std::jthread consumer(
          [&](std::stop_token stop) { RunPluginConsumer(config, timings, stop); });
      arrived = endpoints.Await(-1, kJobs);
      // The last POST's answer before the consumer stops.
      std::this_thread::sleep_for(kSlowAnswer);
    }
    EmptyQueues(*broker, config.Delivery.OrderedQueues, timings);
    if (!arrived) {
      state.SkipWithError("the jobs did not all arrive");
      break;
    }
    if (!CheckOrder(state, config, endpoints)) break;
    const auto [first, last] = endpoints.Span();
    seconds = std::chrono::duration<double>(last - first + kSlowAnswer).count();
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
  state.counters["ideal_per_second"] = ideal;
  if (seconds > 0) state.counters["share_of_ideal"] = kJobs / seconds / ideal;
}

void BM_Ordered32Targets(benchmark::State& state) { ManyTargets(state, true); }
BENCHMARK(BM_Ordered32Targets)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

// A reference, not the goal's floor (that is the ideal): the same jobs unordered.
void BM_Unordered32Targets(benchmark::State& state) { ManyTargets(state, false); }
BENCHMARK(BM_Unordered32Targets)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

// An unordered target (target 0, endpoint answering at once), default settings (one worker):
// 400 jobs published one every 5 ms while the consumer runs, each one's latency from its
// publish to its POST. Beside it, an ordered target (target 1) whose jobs are published at the
// same pace, answering at once or failing every attempt. Every retry wait is 20 ms, so that a
// failing head makes all of its attempts during the run, then the next one does (no dead
// letters: a spent job is discarded).
constexpr int kLatencyJobs = 400;
constexpr auto kLatencyPace = 5ms;
constexpr auto kShortRetryWait = 20ms;

enum class Beside { kNothing, kHealthyOrdered, kFailingOrdered };

void UnorderedLatency(benchmark::State& state, Beside beside) {
  const testing::TestBroker* broker = BrokerOrSkip(state);
  if (broker == nullptr) return;
  const RabbitMQTimings timings = Timings(kShortRetryWait);
  constexpr int kUnordered = 0;
  const int targets = beside == Beside::kNothing ? 1 : 2;
  std::vector<double> millis;
  int failed_attempts = 0;
  for (auto _ : state) {
    Endpoints endpoints(0ms,
                        beside == Beside::kFailingOrdered ? std::set<int>{1} : std::set<int>{});
    // Target 0 unordered, target 1 ordered.
    Config config = MakeConfig(*broker, endpoints, targets, 0, 1);
    if (targets == 2) {
      config.Targets[1].Ordered = true;
      config.Delivery.OrderedQueues = {OrderedQueueName(config.Targets[1].Endpoint)};
    }
    EmptyQueues(*broker, config.Delivery.OrderedQueues, timings);
    JobPublisher publisher(*broker, config.Delivery.OrderedQueues);
    std::vector<Clock::time_point> published;
    bool arrived = false;
    {
      std::jthread consumer(
          [&](std::stop_token stop) { RunPluginConsumer(config, timings, stop); });
      for (int i = 0; i < kLatencyJobs && !publisher.error(); ++i) {
        const auto at = Clock::now();
        publisher.Publish(std::string(kJobQueueName),
                          JobFor(config.Targets[kUnordered].Endpoint, i));
        published.push_back(at);
        if (targets == 2) {
          publisher.Publish(QueueOf(config.Targets[1]), JobFor(config.Targets[1].Endpoint, i));
        }
        std::this_thread::sleep_until(at + kLatencyPace);
      }
      if (!publisher.Confirm()) arrived = endpoints.Await(kUnordered, kLatencyJobs);
    }
    EmptyQueues(*broker, config.Delivery.OrderedQueues, timings);
    if (publisher.error() || !arrived) {
      state.SkipWithError(publisher.error() ? publisher.error().text().c_str()
                                            : "the unordered jobs did not all arrive");
      break;
    }
    if (!CheckOrder(state, config, endpoints)) break;
    std::vector<double> run;
    for (int i = 0; i < kLatencyJobs; ++i) {
      const std::optional<Clock::time_point> at = endpoints.FirstArrival(kUnordered, i);
      if (!at) break;
      run.push_back(
          std::chrono::duration<double, std::milli>(*at - published[static_cast<size_t>(i)])
              .count());
    }
    if (run.size() != static_cast<size_t>(kLatencyJobs)) {
      state.SkipWithError("an unordered job's POST carried no job number");
      break;
    }
    std::sort(run.begin(), run.end());
    auto at = [&](double q) { return run[static_cast<size_t>(q * (run.size() - 1))]; };
    // The repetition's time is its p99, so that the three are compared by it.
    state.SetIterationTime(at(0.99) / 1e3);
    millis = run;
    failed_attempts = endpoints.Failed();
  }
  if (millis.empty()) return;
  auto at = [&](double q) { return millis[static_cast<size_t>(q * (millis.size() - 1))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  // The failing ordered target's attempts during the run (its heads did fail meanwhile).
  if (beside == Beside::kFailingOrdered) state.counters["failed_attempts"] = failed_attempts;
}

void BM_UnorderedBesideFailingOrdered(benchmark::State& state) {
  UnorderedLatency(state, Beside::kFailingOrdered);
}
BENCHMARK(BM_UnorderedBesideFailingOrdered)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

// The floors: the same unordered jobs beside a healthy ordered target, and alone.
void BM_UnorderedBesideHealthyOrdered(benchmark::State& state) {
  UnorderedLatency(state, Beside::kHealthyOrdered);
}
BENCHMARK(BM_UnorderedBesideHealthyOrdered)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

void BM_UnorderedAlone(benchmark::State& state) { UnorderedLatency(state, Beside::kNothing); }
BENCHMARK(BM_UnorderedAlone)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace whk

int main(int argc, char** argv) { return whk::RunBenchmarksInScratchDirectory(argc, argv); }
