// Each target's protections, Retry-After and own schedule, against real HTTP servers on
// 127.0.0.1 and a real RabbitMQ node: what the receivers saw, and what the broker holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "delivery/deliveries.h"
#include "http/delivery_client.h"
#include "logjson/framework_logger.h"
#include "metrics/metrics.h"
#include "support/http_test_server.h"
#include "support/rabbitmq_test_fixture.h"

namespace whk {
namespace {

using namespace std::chrono_literals;
using namespace ::whk::rabbitmq_itest;
using ::whk::testing::HttpConnection;
using ::whk::testing::HttpRequest;
using ::whk::testing::LocalHttpServer;
using ::whk::testing::QueueCounts;
using ::whk::testing::ReadAllQueueCounts;
using ::whk::testing::ReadQueueCounts;
using ::whk::testing::RefusingPolicy;

std::string Response(int status, std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n" +
         std::string(extra_headers) + "\r\n";
}

// Answers every request with `status`, after `delay`, tracking requests in flight.
class Receiver {
 public:
  explicit Receiver(int status, std::chrono::milliseconds delay = 0ms)
      : server_([this, status, delay](const HttpRequest&, HttpConnection& connection) {
          const int now = ++in_flight_;
          int seen = most_;
          while (now > seen && !most_.compare_exchange_weak(seen, now)) {
          }
          if (delay > 0ms) std::this_thread::sleep_for(delay);
          {
            MutexLock lock(mu_);
            times_.push_back(Clock::now());
          }
          --in_flight_;
          connection.Write(Response(status));
        }) {}

  std::string Url() const { return server_.Url("/hook"); }
  size_t Requests() const { return server_.Requests().size(); }
  int MostInFlight() const { return most_.load(); }
  std::vector<Clock::time_point> Times() const {
    MutexLock lock(mu_);
    return times_;
  }

 private:
  std::atomic<int> in_flight_{0};
  std::atomic<int> most_{0};
  mutable Mutex mu_;
  std::vector<Clock::time_point> times_ GUARDED_BY(mu_);
  LocalHttpServer server_;
};

class TargetProtectionTest : public RabbitMQTest {
 protected:
  void SetUp() override {
    RabbitMQTest::SetUp();
    for (const auto wait : Timings().defer_waits) extra_queues_.push_back(DelayQueueName(wait));
    ForgetExtraQueues();
  }
  void TearDown() override {
    ForgetExtraQueues();
    RabbitMQTest::TearDown();
  }
  void ForgetExtraQueues() {
    if (broker_ == nullptr) return;
    for (const std::string& queue : extra_queues_) DeleteQueue(*broker_, queue);
  }

  // Short schedule waits and deferral queues.
  static RabbitMQTimings Timings() {
    RabbitMQTimings timings = FastTimings();
    timings.defer_waits = {100ms, 150ms, 200ms, 250ms, 500ms, 1000ms};
    return timings;
  }

  static Target MakeTarget(const std::string& endpoint) {
    Target target;
    target.Endpoint = endpoint;
    target.ExpectCode = 200;
    target.Events = {"alta"};
    return target;
  }

  std::string Message(const Target& target, const std::string& id) const {
    whk::Message message;
    message.Endpoint = target.Endpoint;
    message.ExpectCode = target.ExpectCode;
    message.IDEvento = id;
    return EncodeMessage(message);
  }

  // Every message the broker holds in the job queue, the delay queues and the dead queue.
  std::map<std::string, QueueCounts> Held() const {
    std::map<std::string, QueueCounts> held;
    std::vector<std::string> queues = TestQueues();
    queues.insert(queues.end(), extra_queues_.begin(), extra_queues_.end());
    const std::map<std::string, QueueCounts> all = ReadAllQueueCounts(*broker_);
    for (const std::string& queue : queues) {
      const auto it = all.find(queue);
      if (it != all.end() && it->second != QueueCounts{0, 0}) held[queue] = it->second;
    }
    return held;
  }
  static uint64_t Total(const std::map<std::string, QueueCounts>& held) {
    uint64_t total = 0;
    for (const auto& [queue, counts] : held) total += counts.ready + counts.unacked;
    return total;
  }

  // Both day files' entries, without time stamps, one per line.
  std::string DayLogs() const {
    std::string all;
    for (const auto& entries : {Info(), Errors()}) {
      for (const std::string& entry : entries) all += entry + "\n";
    }
    return all;
  }

  static size_t Count(const std::string& text, const std::string& part) {  // occurrences
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  }

  std::vector<std::string> extra_queues_;
};

// A dead target beside a healthy one: the dead endpoint gets its N requests and then one probe
// per cool-off, the healthy one gets every job meanwhile, and no job of the dead target is
// lost or spends an attempt while it is held back.
TEST_F(TargetProtectionTest, DeadTargetBesideAHealthyOneGetsOnlyItsFailuresAndProbes) {
  const struct {
    RetryMode retries;
    int workers;
  } modes[] = {{RetryMode::kInline, 1}, {RetryMode::kQueue, 3}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.workers);
    Receiver dead(500);
    Receiver healthy(200);
    Config config;
    Target dead_target = MakeTarget(dead.Url());
    dead_target.Protection.Breaker = CircuitBreakerSettings{3, 1s};
    config.Targets = {dead_target, MakeTarget(healthy.Url())};
    config.RabbitMQ = Settings(*broker_);
    config.RabbitMQ.DeadLetters = true;
    auto metrics = std::make_shared<Metrics>();
    auto rabbit = std::make_shared<RabbitMQ>(config.RabbitMQ, RealEnv(), log_, Timings(),
                                             DeliveryOptions{mode.retries, mode.workers});
    Deliveries webhook(config.Targets, std::make_shared<DeliveryClient>(), log_, metrics);
    constexpr int kJobs = 10;
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_FALSE(rabbit->SendMessage("d", Message(config.Targets[0], "d" + std::to_string(i))));
      ASSERT_FALSE(rabbit->SendMessage("h", Message(config.Targets[1], "h" + std::to_string(i))));
    }
    const auto start = Clock::now();
    {
      std::jthread consumer([&](std::stop_token stop) { rabbit->ReceiveJobsUntil(webhook, stop); });
      const auto until = Clock::now() + kPatience;
      while (healthy.Requests() < kJobs && Clock::now() < until) std::this_thread::sleep_for(20ms);
      std::this_thread::sleep_for(2500ms);  // two more cool-offs at least
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << "[ counts   ] breaker (workers " << mode.workers << "): " << seconds
              << " s, dead endpoint " << dead.Requests() << " requests, healthy "
              << healthy.Requests() << "\n";
    EXPECT_EQ(healthy.Requests(), static_cast<size_t>(kJobs));
    // N failures, then at most one probe per cool-off since the breaker opened.
    EXPECT_GE(dead.Requests(), 3u);
    EXPECT_LE(dead.Requests(), 3u + static_cast<size_t>(seconds) + 1);
    const std::string logs = DayLogs();
    // Every request is one attempt in the log, numbered without a gap: deferrals spend none.
    EXPECT_EQ(Count(logs, "Attempt "), dead.Requests());
    for (int i = 0; i < kJobs; ++i) {
      const std::string id = "d" + std::to_string(i);
      const size_t attempts = Count(logs, "event: " + id + " Attempt ");
      for (size_t n = 1; n <= attempts; ++n) {
        EXPECT_EQ(Count(logs, "event: " + id + " Attempt " + std::to_string(n) + ":"), 1u) << id;
      }
      EXPECT_LE(Count(logs, "Enviando evento " + id + "\n"), 1u) << id;
    }
    EXPECT_GE(Count(logs, "Circuit breaker open for " + dead.Url() +
                              ": 3 failed attempts in a row; no request for 1s"),
              1u)
        << logs;
    EXPECT_NE(metrics->Render().find("webhooks_circuit_breaker_opens_total{target=\"" + dead.Url() +
                                     "\"} "),
              std::string::npos);
    // The broker still holds all ten dead-target jobs (waiting, or dead letters once spent),
    // none unacknowledged; the healthy target's are gone.
    const auto held = Held();
    EXPECT_EQ(Total(held), static_cast<uint64_t>(kJobs)) << ::testing::PrintToString(held);
    for (const auto& [queue, counts] : held) EXPECT_EQ(counts.unacked, 0u) << queue;
    for (const auto& queue : TestQueues()) DeleteQueue(*broker_, queue);
    ForgetExtraQueues();
    std::filesystem::remove_all(dir_.path() + "/logs");
    log_->PrepareDirectory();
  }
}

// Rate and concurrency as the receiver saw them: never more than maxInFlight at once, never
// faster than the bucket allows; every job delivered once, announced once, none left behind.
// Their waits are moments spent in the target's lane: the broker refuses every copy to the
// shortest delay queue, and no job tries one.
TEST_F(TargetProtectionTest, RateAndInFlightLimitsHoldAtTheReceiver) {
  RefusingPolicy refuse(*broker_, DelayQueueName(Timings().defer_waits.front()));
  ASSERT_TRUE(refuse.ok());
  Receiver slow(200, 60ms);
  Config config;
  Target target = MakeTarget(slow.Url());
  target.Protection.Rate = RateLimitSettings{20, 2};
  target.Protection.MaxInFlight = 2;
  config.Targets = {target};
  config.RabbitMQ = Settings(*broker_);
  auto rabbit = std::make_shared<RabbitMQ>(config.RabbitMQ, RealEnv(), log_, Timings(),
                                           DeliveryOptions{RetryMode::kInline, 4});
  Deliveries webhook(config.Targets, std::make_shared<DeliveryClient>(), log_);
  constexpr size_t kJobs = 20;
  for (size_t i = 0; i < kJobs; ++i) {
    ASSERT_FALSE(rabbit->SendMessage("r", Message(target, "r" + std::to_string(i))));
  }
  {
    std::jthread consumer([&](std::stop_token stop) { rabbit->ReceiveJobsUntil(webhook, stop); });
    const auto until = Clock::now() + kPatience;
    while (slow.Requests() < kJobs && Clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(AwaitDepth(*broker_, kJobQueueName, 0));
  }
  EXPECT_EQ(slow.Requests(), kJobs);
  EXPECT_LE(slow.MostInFlight(), 2);
  const std::vector<Clock::time_point> times = slow.Times();
  ASSERT_EQ(times.size(), kJobs);
  // 2 at once from the burst, then one token each 50 ms: at least 0.9 s for all of them.
  EXPECT_GE(times.back() - times.front(), 850ms);
  std::cout << "[ counts   ] rate 20/s burst 2, maxInFlight 2: " << times.size() << " requests in "
            << std::chrono::duration<double>(times.back() - times.front()).count() << " s, at most "
            << slow.MostInFlight() << " at once\n";
  const std::string logs = DayLogs();
  for (size_t i = 0; i < kJobs; ++i) {
    EXPECT_EQ(Count(logs, "Enviando evento r" + std::to_string(i) + "\n"), 1u) << i;
    EXPECT_EQ(Count(logs, "Evento r" + std::to_string(i) + " Enviado correctamente"), 1u) << i;
  }
  EXPECT_EQ(Count(logs, "Attempt "), 0u);
  EXPECT_EQ(Count(logs, "Failed to delay event"), 0u);
  EXPECT_EQ(Held(), (std::map<std::string, QueueCounts>{}));
}

// Retry-After on a 429 or 503 sets the least wait before the next attempt, capped at 15
// minutes; pinned on the fake clock, with the waits inline.
TEST_F(TargetProtectionTest, RetryAfterSetsTheNextWaitUpToFifteenMinutes) {
  ManualEnv env;
  const auto in_two_minutes = [&env] {
    const std::time_t at = std::chrono::system_clock::to_time_t(env.Now()) + 120;
    std::tm parts{};
    gmtime_r(&at, &parts);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(date);
  };
  const struct {
    int status;
    std::string header;
    bool honor;
    std::chrono::milliseconds wait;
  } cases[] = {
      {503, "Retry-After: 7\r\n", true, 7s},
      {429, "Retry-After: 3600\r\n", true, 15min},
      {429, "Retry-After: <in two minutes>\r\n", true, 120s},
      {503, "Retry-After: soon\r\n", true, 100ms},  // unreadable: the schedule's wait
      {500, "Retry-After: 7\r\n", true, 100ms},     // only on 429 and 503
      {503, "Retry-After: 7\r\n", false, 100ms},    // not asked for
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::atomic<int> calls{0};
    const std::string header = c.header == "Retry-After: <in two minutes>\r\n"
                                   ? "Retry-After: " + in_two_minutes() + "\r\n"
                                   : c.header;
    LocalHttpServer server([&](const HttpRequest&, HttpConnection& connection) {
      connection.Write(++calls == 1 ? Response(c.status, header) : Response(200));
    });
    Config config;
    Target target = MakeTarget(server.Url("/"));
    target.HonorRetryAfter = c.honor;
    config.Targets = {target};
    config.RabbitMQ = Settings(*broker_);
    auto rabbit = std::make_shared<RabbitMQ>(config.RabbitMQ, env, log_, Timings());
    Deliveries webhook(config.Targets, std::make_shared<DeliveryClient>(), log_, nullptr, env);
    ASSERT_FALSE(rabbit->SendMessage("a", Message(target, "a")));
    const size_t waits_before = env.StartedWaits().size();
    {
      std::jthread consumer([&](std::stop_token stop) { rabbit->RunJobCycle(webhook, stop); });
      const auto until = Clock::now() + kPatience;
      while (calls < 2 && Clock::now() < until) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(AwaitDepth(*broker_, kJobQueueName, 0));
    }
    const auto waits = env.StartedWaits();
    ASSERT_EQ(waits.size(), waits_before + 1);
    EXPECT_EQ(waits.back(), c.wait);
    EXPECT_EQ(Held(), (std::map<std::string, QueueCounts>{}));
  }
}

// A target's own schedule: attempts = waits + 1, each wait as configured (inline, pinned on
// the fake clock); from delay queues, attempts past the default's fifth continue in order and
// the dead letter counts them all.
TEST_F(TargetProtectionTest, TargetScheduleSetsItsAttemptsAndWaits) {
  {
    ManualEnv env;
    Receiver down(500);
    Config config;
    Target target = MakeTarget(down.Url());
    target.RetryWaits = std::vector<std::chrono::milliseconds>{2s, 3s, 7s};
    config.Targets = {target};
    config.RabbitMQ = Settings(*broker_);
    auto rabbit = std::make_shared<RabbitMQ>(config.RabbitMQ, env, log_, Timings());
    Deliveries webhook(config.Targets, std::make_shared<DeliveryClient>(), log_, nullptr, env);
    ASSERT_FALSE(rabbit->SendMessage("s", Message(target, "s")));
    {
      std::jthread consumer([&](std::stop_token stop) { rabbit->RunJobCycle(webhook, stop); });
      const auto until = Clock::now() + kPatience;
      while (down.Requests() < 4 && Clock::now() < until) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(AwaitDepth(*broker_, kJobQueueName, 0));
    }
    EXPECT_EQ(down.Requests(), 4u);
    EXPECT_EQ(env.StartedWaits(), (std::vector<std::chrono::milliseconds>{2s, 3s, 7s}));
    const std::string logs = DayLogs();
    EXPECT_EQ(Count(logs, "event: s Attempt 4: "), 1u);
    EXPECT_EQ(Count(logs, "Discarted event: s"), 1u);
  }
  {
    Receiver down(500);
    Config config;
    Target target = MakeTarget(down.Url());
    target.RetryWaits = std::vector<std::chrono::milliseconds>(6, 1s);
    config.Targets = {target};
    config.RabbitMQ = Settings(*broker_);
    config.RabbitMQ.DeadLetters = true;
    extra_queues_.push_back(DelayQueueName(1s));
    auto rabbit = std::make_shared<RabbitMQ>(config.RabbitMQ, RealEnv(), log_, Timings(),
                                             DeliveryOptions{RetryMode::kQueue, 1});
    Deliveries webhook(config.Targets, std::make_shared<DeliveryClient>(), log_);
    ASSERT_FALSE(rabbit->SendMessage("q", Message(target, "q")));
    {
      std::jthread consumer([&](std::stop_token stop) { rabbit->ReceiveJobsUntil(webhook, stop); });
      ASSERT_TRUE(AwaitDepth(*broker_, kDeadQueueName, 1));
    }
    EXPECT_EQ(down.Requests(), 7u);
    const std::string logs = DayLogs();
    for (int n = 1; n <= 7; ++n) {
      EXPECT_EQ(Count(logs, "event: q Attempt " + std::to_string(n) + ": "), 1u) << n;
    }
    Result<Delivery> dead = TakeOne(*broker_, kDeadQueueName);
    ASSERT_TRUE(dead.ok()) << dead.error().text();
    EXPECT_EQ(FieldInt(dead->headers, "x-webhooks-attempts"), 7);
    EXPECT_EQ(Held(), (std::map<std::string, QueueCounts>{}));
  }
}

// The broker refuses the deferred job's copy (a negative confirm): the job is never
// acknowledged without a confirmed copy, so it stays held by the consumer, and nothing is lost.
TEST_F(TargetProtectionTest, RefusedDeferralCopyLeavesTheJobHeld) {
  const RabbitMQTimings timings = Timings();
  RefusingPolicy refuse(*broker_, DelayQueueName(timings.defer_waits.back()));
  ASSERT_TRUE(refuse.ok());
  Receiver dead(500);
  Config config;
  Target target = MakeTarget(dead.Url());
  target.Protection.Breaker = CircuitBreakerSettings{1, 1s};
  config.Targets = {target};
  config.RabbitMQ = Settings(*broker_);
  auto rabbit = std::make_shared<RabbitMQ>(config.RabbitMQ, RealEnv(), log_, timings);
  Deliveries webhook(config.Targets, std::make_shared<DeliveryClient>(), log_);
  ASSERT_FALSE(rabbit->SendMessage("a", Message(target, "a")));
  ASSERT_FALSE(rabbit->SendMessage("b", Message(target, "b")));
  QueueCounts while_refused;
  {
    std::jthread consumer([&](std::stop_token stop) { rabbit->ReceiveJobsUntil(webhook, stop); });
    // Attempt 1 opens the breaker; attempt 2, 100 ms later, is deferred for the rest of the
    // cool-off, and its copy to the 1 s queue is refused.
    const auto until = Clock::now() + kPatience;
    while (Count(DayLogs(), "Failed to delay event rabbitmq: ") == 0 && Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    while_refused = ReadQueueCounts(*broker_, std::string(kJobQueueName));
  }
  EXPECT_GE(Count(DayLogs(), "Failed to delay event rabbitmq: "), 1u) << DayLogs();
  // Both jobs are still the broker's: the deferred one held (unacknowledged), the other
  // waiting or held behind it.
  EXPECT_EQ(while_refused.ready + while_refused.unacked, 2);
  EXPECT_GE(while_refused.unacked, 1);
  EXPECT_EQ(ReadQueueCounts(*broker_, DelayQueueName(timings.defer_waits.back())),
            (QueueCounts{0, 0}));
  // Stopped, the consumer returned both to the queue.
  EXPECT_EQ(ReadQueueCounts(*broker_, std::string(kJobQueueName)), (QueueCounts{2, 0}));
}

}  // namespace
}  // namespace whk
