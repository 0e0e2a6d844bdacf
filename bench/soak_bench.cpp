// Memory of the long-lived broker connections over a soak: the shared publisher (every host
// call over one kept channel, one caller at a time, so that every job gets a confirm of its own)
// and the consumer's copies to a delay queue (their own kept channel, 8 workers at once). Each
// figure reports the resident set after the first 10,000 jobs and after 100,000; the two must stay
// within 1 MiB of each other (flat memory). One iteration each: the figure is the memory, not the
// time. Needs a node: eval "$(scripts/rabbitmq-node.sh start)"; then build/soak_bench.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "jobqueue/broker_nodes.h"
#include "jobqueue/job_moves.h"
#include "jobqueue/publisher.h"
#include "jobqueue/queue_names.h"
#include "support/test_broker.h"
#include "support/test_job_queue.h"

namespace whk {
namespace {

using namespace std::chrono_literals;

constexpr int kEarly = 10'000;
constexpr int kLate = 100'000;

const std::string kJob =
    "{\"endpoint\":\"http://127.0.0.1:9/hook\",\"headers\":{\"X-Token\":\"abc\"},"
    "\"expectcode\":200,\"body\":\"eyJpZCI6MX0=\",\"idevento\":\"1234\"}";

// The resident set now, in MiB.
double RssMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

RabbitMQSettings SettingsOf(const testing::TestBroker& broker) {
  RabbitMQSettings settings{broker.user, broker.pass, broker.test_vhost_url()};
  settings.Publisher = PublisherMode::kShared;
  return settings;
}

// Runs `job(i)` for i in [0, kLate) on `threads` threads and records the resident set once
// kEarly and kLate jobs are done. False when a job failed.
template <typename Job>
bool Soak(benchmark::State& state, int threads, Job job) {
  std::atomic<int> next{0}, done{0};
  std::atomic<bool> failed{false};
  double early = 0;
  std::atomic<bool> early_taken{false};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([&] {
        for (int i = next++; i < kLate && !failed; i = next++) {
          if (Error error = job(i)) {
            if (!failed.exchange(true)) state.SkipWithError(error.text().c_str());
            return;
          }
          if (++done == kEarly && !early_taken.exchange(true)) early = RssMiB();
        }
      });
    }
  }
  const double late = RssMiB();
  state.counters["rss_after_10k_MiB"] = early;
  state.counters["rss_after_100k_MiB"] = late;
  state.counters["rss_growth_MiB"] = late - early;
  return !failed;
}

void BM_SoakSharedPublisher(benchmark::State& state) {
  const testing::TestBroker* broker = testing::FindTestBroker();
  if (broker == nullptr) return state.SkipWithError("WEBHOOKS_TEST_AMQP_URL is not set");
  const RabbitMQSettings settings = SettingsOf(*broker);
  for (auto _ : state) {
    const std::unique_ptr<Publisher> publisher =
        MakePublisher(settings, NodesDialer(settings, DialSettings()));
    Soak(state, 1,
         [&](int) { return publisher->Publish(kJob, std::chrono::steady_clock::now() + 30s); });
  }
  testing::DeleteTestJobQueue(*broker).IgnoreError();
}

void BM_SoakDelayQueueCopies(benchmark::State& state) {
  const testing::TestBroker* broker = testing::FindTestBroker();
  if (broker == nullptr) return state.SkipWithError("WEBHOOKS_TEST_AMQP_URL is not set");
  const RabbitMQSettings settings = SettingsOf(*broker);
  // A short wait: the copies flow back to the job queue instead of piling up in the delay queue.
  constexpr std::chrono::milliseconds kWait = 1s;
  for (auto _ : state) {
    JobMoves moves(NodesDialer(settings, DialSettings()), settings.QueueType, RealEnv());
    Delivery delivery;
    delivery.body = kJob;
    Soak(state, 8, [&](int) { return moves.ToDelayQueue(delivery, 2, kWait); });
  }
  testing::DeleteTestQueues(*broker, {std::string(kJobQueueName), DelayQueueName(kWait)})
      .IgnoreError();
}

BENCHMARK(BM_SoakSharedPublisher)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SoakDelayQueueCopies)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace whk

BENCHMARK_MAIN();
