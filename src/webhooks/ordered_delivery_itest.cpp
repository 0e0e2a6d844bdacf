// Ordered targets against a real RabbitMQ node and real receivers on 127.0.0.1 that record
// the order of arrival: jobs published through the host's call, consumed by the plugin's
// consumer with several workers, failing heads retried in place, and what the broker holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "delivery/deliveries.h"
#include "http/delivery_client.h"
#include "logjson/framework_logger.h"
#include "metrics/metrics.h"
#include "support/order_recorder.h"
#include "support/rabbitmq_test_fixture.h"
#include "webhooks/webhook.h"

namespace whk {
namespace {

using namespace std::chrono_literals;
using namespace ::whk::rabbitmq_itest;
using ::whk::testing::Folded;
using ::whk::testing::OrderRecorder;
using ::whk::testing::QueueCounts;
using ::whk::testing::ReadAllQueueCounts;

class OrderedDeliveryTest : public RabbitMQTest {
 protected:
  void TearDown() override {
    if (broker_ != nullptr) {
      for (const std::string& queue : ordered_queues_) DeleteQueue(*broker_, queue);
    }
    RabbitMQTest::TearDown();
  }

  Target MakeTarget(const std::string& endpoint, bool ordered) {
    Target target;
    target.Endpoint = endpoint;
    target.ExpectCode = 200;
    target.Events = {"alta"};
    target.Ordered = ordered;
    if (ordered) {
      ordered_queues_.push_back(OrderedQueueName(endpoint));
      DeleteQueue(*broker_, ordered_queues_.back());
    }
    return target;
  }

  // Publishes event `id` through the host's call, as the host does.
  static void Post(WebHook& webhook, const std::string& id) {
    EventPluginArgs args;
    args.TipoEvento = "alta";
    args.IDEvento = id;
    args.Evento = "\"" + id + "\"";  // the POST body: a JSON text
    Result<std::string> answer = webhook.PostEventoMySql(args);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
  }

  // Every queue of the test that still holds a message, ready or unacknowledged.
  std::map<std::string, QueueCounts> Held() const {
    std::vector<std::string> queues = TestQueues();
    queues.insert(queues.end(), ordered_queues_.begin(), ordered_queues_.end());
    std::map<std::string, QueueCounts> held;
    const std::map<std::string, QueueCounts> all = ReadAllQueueCounts(*broker_);
    for (const std::string& queue : queues) {
      const auto it = all.find(queue);
      if (it != all.end() && it->second != QueueCounts{0, 0}) held[queue] = it->second;
    }
    return held;
  }

  std::vector<std::string> ordered_queues_;
};

std::string Quoted(const std::string& id) { return "\"" + id + "\""; }

// Two ordered targets whose first job fails twice and one unordered target, with eight workers:
// each ordered target gets its jobs in the order they were published, the head three times and
// nothing after it before it succeeded; the unordered target gets all of its jobs meanwhile.
// With queued retries and a circuit breaker on the ordered targets (and the shared publisher),
// nothing changes for them: their waits never go to a delay queue.
TEST_F(OrderedDeliveryTest, FailingHeadHoldsBackOnlyItsOwnTargetsLaterJobs) {
  struct Mode {
    const char* name;
    RetryMode retries;
    bool breaker;
    PublisherMode publisher;
  };
  for (const Mode& mode : {Mode{"inline", RetryMode::kInline, false, PublisherMode::kPerJob},
                           Mode{"queued retries, circuit breaker, shared publisher",
                                RetryMode::kQueue, true, PublisherMode::kShared}}) {
    SCOPED_TRACE(mode.name);
    constexpr int kJobs = 12;
    OrderRecorder first(Quoted("a0"), 2, 5ms);
    OrderRecorder second(Quoted("b0"), 2, 5ms);
    OrderRecorder unordered;
    Config config;
    config.Targets = {MakeTarget(first.Url(), true), MakeTarget(second.Url(), true),
                      MakeTarget(unordered.Url(), false)};
    config.Targets[0].Events = {"alta-a"};
    config.Targets[1].Events = {"alta-b"};
    config.Targets[2].Events = {"alta-a", "alta-b"};
    if (mode.breaker) {
      for (int i = 0; i < 2; ++i) {
        config.Targets[static_cast<size_t>(i)].Protection.Breaker =
            CircuitBreakerSettings{2, 300ms};
      }
    }
    config.RabbitMQ = Settings(*broker_);
    config.RabbitMQ.DeadLetters = true;
    config.RabbitMQ.Publisher = mode.publisher;
    config.Delivery = DeliveryOptions{mode.retries, 8};
    config.Delivery.OrderedQueues = {OrderedQueueName(first.Url()), OrderedQueueName(second.Url())};
    auto rabbit = std::make_shared<RabbitMQ>(config.RabbitMQ, RealEnv(), log_, FastTimings(),
                                             config.Delivery);
    WebHook webhook(std::make_shared<FrameworkLogger>(STDERR_FILENO), config, rabbit, nullptr);
    for (int i = 0; i < kJobs; ++i) {
      for (const char* letter : {"a", "b"}) {
        EventPluginArgs args;
        args.TipoEvento = std::string("alta-") + letter;
        args.IDEvento = letter + std::to_string(i);
        args.Evento = Quoted(args.IDEvento);
        ASSERT_TRUE(webhook.PostEventoMySql(args).ok());
      }
    }
    // Each ordered job is on its own queue; the unordered target's on the job queue.
    EXPECT_EQ(QueueDepth(*broker_, config.Delivery.OrderedQueues[0]), static_cast<uint32_t>(kJobs));
    EXPECT_EQ(QueueDepth(*broker_, kJobQueueName), static_cast<uint32_t>(2 * kJobs));

    Deliveries deliveries(config.Targets, std::make_shared<DeliveryClient>(), log_, nullptr);
    {
      std::jthread consumer(
          [&](std::stop_token stop) { rabbit->ReceiveJobsUntil(deliveries, stop); });
      const auto until = Clock::now() + kPatience;
      while (Clock::now() < until &&
             (Folded(first.Arrivals()).size() < kJobs || Folded(second.Arrivals()).size() < kJobs ||
              unordered.Arrivals().size() < 2 * kJobs)) {
        std::this_thread::sleep_for(20ms);
      }
    }
    std::vector<std::string> expected_a;
    std::vector<std::string> expected_b;
    for (int i = 0; i < kJobs; ++i) {
      expected_a.push_back(Quoted("a" + std::to_string(i)));
      expected_b.push_back(Quoted("b" + std::to_string(i)));
    }
    for (const auto& [recorder, expected] :
         {std::pair{&first, expected_a}, std::pair{&second, expected_b}}) {
      const std::vector<std::string> arrivals = recorder->Arrivals();
      std::cout << "[ order    ] " << mode.name << ": " << ::testing::PrintToString(arrivals)
                << "\n";
      EXPECT_EQ(Folded(arrivals), expected);
      // The head's three attempts, then every other job once.
      EXPECT_EQ(arrivals.size(), static_cast<size_t>(kJobs + 2));
    }
    EXPECT_EQ(unordered.Arrivals().size(), static_cast<size_t>(2 * kJobs));
    EXPECT_EQ(Held(), (std::map<std::string, QueueCounts>{}));
    for (const std::string& queue : ordered_queues_) DeleteQueue(*broker_, queue);
    ordered_queues_.clear();
  }
}

// A head whose waits pass the hold limit is handed back and taken again in its place: its
// attempts go on where they stopped (each number once in the log), and the job behind it
// arrives only after it. A head that fails every attempt is stored as a dead letter before the
// next job's first attempt.
TEST_F(OrderedDeliveryTest, HeadHandedBackAtTheHoldLimitKeepsItsPlaceAndItsAttempts) {
  OrderRecorder receiver(Quoted("h0"), 3);
  OrderRecorder dead(Quoted("d0"), 100);
  Config config;
  config.Targets = {MakeTarget(receiver.Url(), true), MakeTarget(dead.Url(), true)};
  config.Targets[1].Events = {"alta-d"};
  config.RabbitMQ = Settings(*broker_);
  config.RabbitMQ.DeadLetters = true;
  config.Delivery.OrderedQueues = {OrderedQueueName(receiver.Url()), OrderedQueueName(dead.Url())};
  RabbitMQTimings timings = FastTimings();
  timings.retry_waits = {100ms, 1500ms, 100ms, 100ms};  // the second wait passes the hold
  timings.hold = HoldLimits{1s, 300ms};
  auto metrics = std::make_shared<Metrics>();
  auto rabbit = std::make_shared<RabbitMQ>(config.RabbitMQ, RealEnv(), log_, timings,
                                           config.Delivery, metrics);
  WebHook webhook(std::make_shared<FrameworkLogger>(STDERR_FILENO), config, rabbit, nullptr);
  for (const char* id : {"h0", "h1", "h2"}) Post(webhook, id);
  for (const char* id : {"d0", "d1"}) {
    EventPluginArgs args;
    args.TipoEvento = "alta-d";
    args.IDEvento = id;
    args.Evento = Quoted(id);
    ASSERT_TRUE(webhook.PostEventoMySql(args).ok());
  }
  Deliveries deliveries(config.Targets, std::make_shared<DeliveryClient>(), log_, metrics);
  const std::string waiting = "webhooks_ordered_jobs_waiting{target=\"" + receiver.Url() + "\"} ";
  const std::string age = "webhooks_ordered_head_age_seconds{target=\"" + receiver.Url() + "\"} ";
  const auto value = [&](const std::string& text, const std::string& series) {
    const size_t at = text.find(series);
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + series.size()));
  };
  double most_waiting = 0;
  double oldest_head = 0;
  const auto start = Clock::now();
  {
    std::jthread consumer(
        [&](std::stop_token stop) { rabbit->ReceiveJobsUntil(deliveries, stop); });
    const auto until = Clock::now() + kPatience;
    while (Clock::now() < until &&
           (Folded(receiver.Arrivals()).size() < 3 || Folded(dead.Arrivals()).size() < 2)) {
      const std::string text = metrics->Render();
      most_waiting = std::max(most_waiting, value(text, waiting));
      oldest_head = std::max(oldest_head, value(text, age));
      std::this_thread::sleep_for(20ms);
    }
  }
  // While h0 waited, its queue showed three jobs and a head held for over a second.
  EXPECT_EQ(most_waiting, 3);
  EXPECT_GT(oldest_head, 1.0);
  EXPECT_EQ(value(metrics->Render(), age), 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << "[ order    ] handed back: " << ::testing::PrintToString(receiver.Arrivals())
            << " in " << seconds << " s; dead: " << ::testing::PrintToString(dead.Arrivals())
            << "\n";
  EXPECT_EQ(receiver.Arrivals(),
            (std::vector<std::string>{Quoted("h0"), Quoted("h0"), Quoted("h0"), Quoted("h0"),
                                      Quoted("h1"), Quoted("h2")}));
  // Five failed attempts of d0, then d1.
  EXPECT_EQ(Folded(dead.Arrivals()), (std::vector<std::string>{Quoted("d0"), Quoted("d1")}));
  EXPECT_EQ(dead.Arrivals().size(), 6u);
  std::string logs;
  for (const std::string& entry : Errors()) logs += entry + "\n";
  for (int n = 1; n <= 4; ++n) {
    const std::string attempt = "event: h0 Attempt " + std::to_string(n) + ":";
    size_t count = 0;
    for (size_t at = logs.find(attempt); at != std::string::npos; at = logs.find(attempt, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, n <= 3 ? 1u : 0u) << attempt << "\n" << logs;
  }
  EXPECT_EQ(Held(), (std::map<std::string, QueueCounts>{{std::string(kDeadQueueName), {1, 0}}}));
}

// A head whose dead letter the broker refuses stays in hand: the job behind it is not attempted,
// and the broker still holds both (the head unacknowledged). Once the dead queue takes it, the
// dead letter is stored and the next job goes out.
TEST_F(OrderedDeliveryTest, RefusedDeadLetterKeepsTheHeadInHand) {
  ::whk::testing::RefusingPolicy refuse(*broker_, std::string(kDeadQueueName));
  ASSERT_TRUE(refuse.ok());
  OrderRecorder receiver(Quoted("r0"), 100);
  Config config;
  config.Targets = {MakeTarget(receiver.Url(), true)};
  config.RabbitMQ = Settings(*broker_);
  config.RabbitMQ.DeadLetters = true;
  const std::string queue = OrderedQueueName(receiver.Url());
  config.Delivery.OrderedQueues = {queue};
  RabbitMQTimings timings = FastTimings();
  timings.retry_waits = {50ms, 50ms, 50ms, 50ms};
  auto rabbit =
      std::make_shared<RabbitMQ>(config.RabbitMQ, RealEnv(), log_, timings, config.Delivery);
  WebHook webhook(std::make_shared<FrameworkLogger>(STDERR_FILENO), config, rabbit, nullptr);
  for (const char* id : {"r0", "r1"}) Post(webhook, id);
  Deliveries deliveries(config.Targets, std::make_shared<DeliveryClient>(), log_, nullptr);
  {
    std::jthread consumer(
        [&](std::stop_token stop) { rabbit->ReceiveJobsUntil(deliveries, stop); });
    const auto until = Clock::now() + kPatience;
    while (Clock::now() < until && receiver.Arrivals().size() < 5) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(1s);  // some refused dead letters later
    // Every attempt of r0 made, its dead letter refused: r1 not attempted, r0 still in hand.
    EXPECT_EQ(receiver.Arrivals(), std::vector<std::string>(5, Quoted("r0")));
    EXPECT_EQ(Held(), (std::map<std::string, QueueCounts>{{queue, {1, 1}}}));
    refuse.Lift();
    const auto stored_by = Clock::now() + kPatience;
    while (Clock::now() < stored_by && receiver.Arrivals().size() < 6) {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(Folded(receiver.Arrivals()), (std::vector<std::string>{Quoted("r0"), Quoted("r1")}));
  std::string errors;
  for (const std::string& entry : Errors()) errors += entry + "\n";
  EXPECT_NE(errors.find("Failed to dead-letter event rabbitmq: "), std::string::npos) << errors;
  EXPECT_EQ(Held(), (std::map<std::string, QueueCounts>{{std::string(kDeadQueueName), {1, 0}}}));
}

}  // namespace
}  // namespace whk
