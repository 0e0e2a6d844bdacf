// Ordered targets through faults, against broker nodes of the tests' own and receivers on
// 127.0.0.1 that record the order of arrival: the broker crashed (kill -9) and restarted while
// jobs are published and delivered, a broker that closes the channel of a delivery held past
// a short acknowledgement timeout, and a quorum cluster that loses its connected node. Each case
// prints the arrival order per target, the tally (jobs in, distinct out, requests, duplicates,
// lost) and the broker's own counts afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "delivery/deliveries.h"
#include "http/delivery_client.h"
#include "logjson/framework_logger.h"
#include "support/order_recorder.h"
#include "support/rabbitmq_test_fixture.h"
#include "support/test_broker.h"
#include "webhooks/webhook.h"

namespace whk {
namespace {

using namespace std::chrono_literals;
using namespace ::whk::rabbitmq_itest;
using ::whk::testing::Describe;
using ::whk::testing::OrderRecorder;
using ::whk::testing::OrderTally;
using ::whk::testing::PrivateBrokerCluster;
using ::whk::testing::PrivateBrokerNode;
using ::whk::testing::QueueCounts;
using ::whk::testing::Tally;

std::string Quoted(const std::string& id) { return "\"" + id + "\""; }

// The published bodies of events <letter>0 .. <letter>{events-1}.
std::vector<std::string> Published(const std::string& letter, int events) {
  std::vector<std::string> bodies;
  for (int i = 0; i < events; ++i) bodies.push_back(Quoted(letter + std::to_string(i)));
  return bodies;
}

// An ordered target for `recorder` with the event type "alta-<letter>" and its own schedule.
Target OrderedTarget(const OrderRecorder& recorder, const std::string& letter,
                     std::vector<std::chrono::milliseconds> waits) {
  Target target;
  target.Endpoint = recorder.Url();
  target.ExpectCode = 200;
  target.Events = {"alta-" + letter};
  target.Ordered = true;
  target.RetryWaits = std::move(waits);
  return target;
}

// The host's calls for events <letter>0 .. <letter>{events-1} of every letter in turns (event
// type "alta-<letter>", body the quoted id), one after another and `pause` apart, as the host
// makes them. A call that fails is made again until it is answered, as the host does with an
// event it could not hand over; a failed call may still have queued its job, and that copy
// lies right before the one of the call made again (a repeat at the head).
class HostCalls {
 public:
  HostCalls(WebHook& webhook, std::vector<std::string> letters, int events,
            std::chrono::milliseconds pause)
      : thread_([this, &webhook, letters, events, pause](std::stop_token stop) {
          for (int i = 0; i < events; ++i) {
            for (const std::string& letter : letters) {
              EventPluginArgs args;
              args.TipoEvento = "alta-" + letter;
              args.IDEvento = letter + std::to_string(i);
              args.Evento = Quoted(args.IDEvento);
              for (;;) {
                if (stop.stop_requested()) return;
                if (webhook.PostEventoMySql(args).ok()) break;
                ++failed_;
                std::this_thread::sleep_for(100ms);
              }
              ++answered_;
            }
            std::this_thread::sleep_for(pause);
          }
          done_ = true;
        }) {}

  int answered() const { return answered_; }
  int failed() const { return failed_; }
  bool done() const { return done_; }

 private:
  std::atomic<int> answered_{0};
  std::atomic<int> failed_{0};
  std::atomic<bool> done_{false};
  std::jthread thread_;  // last: it uses the counters above
};

class OrderedFaultsTest : public RabbitMQTest {
 protected:
  // Every case runs on a node or cluster of its own: the shared node is not used.
  void SetUp() override {
    chdir_ = std::make_unique<::whk::testing::ScopedChdir>(dir_.path());
    log_->PrepareDirectory();
  }
  void TearDown() override { chdir_.reset(); }

  // Declares the job queue and `ordered` on `broker` ahead of the run, as they are in
  // production long before a crash. For classic queues the broker's table log is written out
  // too: a queue declared moments before a kill -9 may exist only in the broker's memory, and
  // the restarted broker would have no such queue (see broker_outage_itest.cpp).
  static void DeclareAhead(const TestBroker& broker, BrokerQueueType type,
                           const std::vector<std::string>& ordered) {
    auto connection = Dial(broker);
    ASSERT_NE(connection, nullptr);
    auto channel = OpenBrokerChannel(*connection);
    ASSERT_TRUE(channel.ok());
    ASSERT_TRUE(DeclareJobQueue(**channel, JobQueueArguments(type)).ok());
    for (const std::string& queue : ordered) {
      Result<QueueDeclaration> declared = (*channel)->DeclareQueue(
          queue, false, /*durable=*/true, false, false, OrderedQueueArguments(type));
      ASSERT_TRUE(declared.ok()) << declared.error().text();
    }
    CloseChannel(**channel).IgnoreError();
    CloseConnection(*connection).IgnoreError();
    if (type == BrokerQueueType::kClassic) {
      std::string output;
      ASSERT_EQ(::whk::testing::RabbitmqCtl(broker, "eval 'mnesia:dump_log().'", &output), 0)
          << output;
    }
  }

  // The broker's own counts of `queues` (ready, unacknowledged), as printed.
  static std::string CountsText(const TestBroker& broker, const std::vector<std::string>& queues,
                                std::map<std::string, QueueCounts>* read = nullptr) {
    const std::map<std::string, QueueCounts> all = ::whk::testing::ReadAllQueueCounts(broker);
    std::string text;
    for (const std::string& queue : queues) {
      const auto it = all.find(queue);
      const QueueCounts counts = it == all.end() ? QueueCounts{} : it->second;
      if (read != nullptr) (*read)[queue] = counts;
      text += (text.empty() ? "" : ", ") + queue + " ready " + std::to_string(counts.ready) +
              " unacknowledged " + std::to_string(counts.unacked);
    }
    return text;
  }

  // How often the error log names attempt `n` of event `id`.
  size_t AttemptLines(const std::string& id, int n) const {
    const std::string attempt = "event: " + id + " Attempt " + std::to_string(n) + ":";
    size_t count = 0;
    for (const std::string& entry : Errors()) count += entry.find(attempt) != std::string::npos;
    return count;
  }

  // The run of ordered targets "a" and "b" through a fault: the host's calls for kEvents events
  // of each go on while the consumer (four workers) delivers them. a's job a5 fails twice, b's
  // head b0 once, each target waiting 1 s between attempts. `fault` strikes while a5 waits for
  // its second attempt; `recover` (if any) runs once calls have failed meanwhile. Afterwards
  // every event reached its target once at least, in the order of its calls with repeats only in
  // a row, and `survivor` (a node of the broker after the fault) holds nothing. The queues are
  // declared ahead through `first_node`.
  void RunThroughAFault(const std::string& name, RabbitMQSettings settings, RabbitMQTimings timings,
                        const TestBroker& first_node, const TestBroker& survivor,
                        const std::function<bool()>& fault,
                        const std::function<bool()>& recover = nullptr);
};

void OrderedFaultsTest::RunThroughAFault(const std::string& name, RabbitMQSettings settings,
                                         RabbitMQTimings timings, const TestBroker& first_node,
                                         const TestBroker& survivor,
                                         const std::function<bool()>& fault,
                                         const std::function<bool()>& recover) {
  constexpr int kEvents = 20;
  OrderRecorder first(Quoted("a5"), 2, 10ms);
  OrderRecorder second(Quoted("b0"), 1, 10ms);
  Config config;
  config.Targets = {OrderedTarget(first, "a", {1s, 1s, 1s, 1s}),
                    OrderedTarget(second, "b", {1s, 1s, 1s, 1s})};
  config.RabbitMQ = std::move(settings);
  for (const Target& target : config.Targets) {
    // Accepted as a configuration file would be, quorum queues included.
    ASSERT_EQ(OrderedHoldProblem(target, config.RabbitMQ), std::nullopt);
  }
  config.Delivery = DeliveryOptions{RetryMode::kInline, 4};
  config.Delivery.OrderedQueues = {OrderedQueueName(first.Url()), OrderedQueueName(second.Url())};
  ASSERT_NO_FATAL_FAILURE(
      DeclareAhead(first_node, config.RabbitMQ.QueueType, config.Delivery.OrderedQueues));
  if (config.RabbitMQ.QueueType == BrokerQueueType::kQuorum) {
    // Where the ordered queues' leaders are: on the node to be killed when the broker placed
    // them beside the connection that declared them.
    std::string listed;
    std::string node;
    ::whk::testing::RabbitmqCtl(first_node,
                                std::string("list_queues -p ") + TestBroker::kTestVhost +
                                    " --quiet --no-table-headers name leader",
                                &listed);
    ::whk::testing::RabbitmqCtl(first_node, "eval 'node().'", &node);
    node = node.substr(0, node.find('\n'));
    size_t on_first = 0;
    std::istringstream lines(listed);
    for (std::string queue, leader; lines >> queue >> leader;) {
      const auto& ordered = config.Delivery.OrderedQueues;
      if (std::find(ordered.begin(), ordered.end(), queue) == ordered.end()) continue;
      on_first += "'" + leader + "'" == node ? 1 : 0;
    }
    std::cout << "[ leaders  ] " << name << ": " << on_first << " of "
              << config.Delivery.OrderedQueues.size() << " ordered queues led by the node killed, "
              << node << "\n";
  }
  std::vector<std::string> queues = config.Delivery.OrderedQueues;
  queues.emplace_back(kJobQueueName);

  auto rabbit =
      std::make_shared<RabbitMQ>(config.RabbitMQ, RealEnv(), log_, timings, config.Delivery);
  WebHook webhook(std::make_shared<FrameworkLogger>(STDERR_FILENO), config, rabbit, nullptr);
  Deliveries deliveries(config.Targets, std::make_shared<DeliveryClient>(), log_, nullptr);
  const std::vector<std::string> published_a = Published("a", kEvents);
  const std::vector<std::string> published_b = Published("b", kEvents);
  const auto all_delivered = [&] {
    return first.Delivered().size() == published_a.size() &&
           second.Delivered().size() == published_b.size();
  };
  int answered_at_fault = 0;
  int failed_calls = 0;
  std::map<std::string, QueueCounts> settled;
  {
    std::jthread consumer(
        [&](std::stop_token stop) { rabbit->ReceiveJobsUntil(deliveries, stop); });
    HostCalls calls(webhook, {"a", "b"}, kEvents, 100ms);
    ASSERT_TRUE(Eventually([&] { return first.Arrivals().size() >= 6; }))
        << "a5 never arrived";  // a0 .. a4 and a5's first attempt
    answered_at_fault = calls.answered();
    ASSERT_TRUE(fault());
    if (recover) {
      ASSERT_TRUE(Eventually([&] { return calls.failed() >= 3; }));
      ASSERT_TRUE(recover());
    }
    ASSERT_TRUE(Eventually([&] { return calls.done() && all_delivered(); }))
        << "calls answered " << calls.answered()
        << "; a: " << ::testing::PrintToString(first.Arrivals())
        << "; b: " << ::testing::PrintToString(second.Arrivals());
    failed_calls = calls.failed();
    // Every job placed is acknowledged while the consumer still runs.
    ASSERT_TRUE(Eventually([&] {
      std::map<std::string, QueueCounts> read;
      CountsText(survivor, queues, &read);
      for (const auto& [queue, counts] : read) {
        if (counts != QueueCounts{0, 0}) return false;
      }
      return true;
    }));
  }
  const std::string counts = CountsText(survivor, queues, &settled);
  std::cout << "[ fault    ] " << name << ": calls answered before the fault " << answered_at_fault
            << ", calls failed " << failed_calls << ", a5's attempts logged";
  for (int n = 1; n <= 3; ++n) std::cout << " " << n << ":" << AttemptLines("a5", n);
  std::cout << "\n";
  for (const auto& [letter, recorder, published] :
       {std::tuple{"a", &first, published_a}, std::tuple{"b", &second, published_b}}) {
    const OrderTally tally = Tally(published, *recorder);
    std::cout << "[ order    ] " << name << ", target " << letter << ": "
              << ::testing::PrintToString(recorder->Arrivals()) << "\n"
              << "[ counts   ] " << name << ", target " << letter << ": " << Describe(tally)
              << "\n";
    EXPECT_TRUE(tally.order_kept) << letter;
    EXPECT_EQ(tally.lost, 0u) << letter;
    EXPECT_EQ(tally.distinct_out, published.size()) << letter;
  }
  std::cout << "[ broker   ] " << name << ": " << counts << "\n";
  for (const auto& [queue, held] : settled) EXPECT_EQ(held, (QueueCounts{0, 0})) << queue;
}

// The broker is crashed (SIGKILL, no orderly shutdown) while the host's calls go on and the
// consumer delivers, with a5 resting between its attempts, and restarted on its data once calls
// have failed. Every event whose call was answered reaches its target, in the order of the
// calls; a job is repeated only at the head (an acknowledgement lost in the crash, or the copy
// of a call that failed after its job was queued).
TEST_F(OrderedFaultsTest, BrokerKilledAndRestartedMidRunKeepsEachTargetsOrder) {
  PrivateBrokerNode node;
  ASSERT_TRUE(node.ok());
  RabbitMQTimings timings = FastTimings();
  timings.dial.connect_timeout = 2s;
  timings.dial.handshake_timeout = 2s;
  timings.dial.call_timeout = 2s;
  RunThroughAFault(
      "broker kill -9 and restart", Settings(node.broker()), timings, node.broker(), node.broker(),
      [&] { return node.Kill(); }, [&] { return node.Restart(); });
}

// A three-node cluster with quorum queues loses the node the publisher and the consumer are
// connected to (SIGKILL) while a5 rests between its attempts. Both go on through the other
// nodes, and each target's order is kept.
TEST_F(OrderedFaultsTest, QuorumClusterLosingItsConnectedNodeKeepsEachTargetsOrder) {
  PrivateBrokerCluster cluster;
  ASSERT_TRUE(cluster.ok());
  RabbitMQSettings settings = Settings(cluster.nodes()[0]);
  settings.Nodes = cluster.hostports();
  settings.QueueType = BrokerQueueType::kQuorum;
  RabbitMQTimings timings = FastTimings();
  timings.dial.connect_timeout = 5s;
  timings.dial.handshake_timeout = 5s;
  timings.dial.call_timeout = 5s;
  // The queues are declared through node 1, which places their leaders there (printed).
  RunThroughAFault("quorum cluster, connected node killed", settings, timings, cluster.nodes()[0],
                   cluster.nodes()[1], [&] { return cluster.Kill(0); });
}

// The broker closes the channel of a delivery unacknowledged for 3 s (checked twice a second);
// the hold limit is 1.5 s. h0 fails three times and d0 every time, each waiting 1.2 s between
// attempts: both schedules outlast the broker's timeout, so each head is handed back and taken
// again in its place, several times. h0 arrives four times and d0 five, each attempt logged
// once; d0's dead letter is stored before d1's first attempt; the jobs behind them come after
// them; and one consumer cycle did everything: no channel was closed by the broker.
TEST_F(OrderedFaultsTest, HeadsOutlastingTheAcknowledgementTimeoutAreHandedBackInOrder) {
  constexpr auto kConsumerTimeout = 3s;
  PrivateBrokerNode node("consumer_timeout = 3000", "{channel_tick_interval, 500}");
  ASSERT_TRUE(node.ok());
  OrderRecorder held(Quoted("h0"), 3);
  OrderRecorder dead(Quoted("d0"), 100);
  Config config;
  config.Targets = {OrderedTarget(held, "h", {1200ms, 1200ms, 1200ms, 1200ms}),
                    OrderedTarget(dead, "d", {1200ms, 1200ms, 1200ms, 1200ms})};
  config.RabbitMQ = Settings(node.broker());
  config.RabbitMQ.DeadLetters = true;
  config.Delivery = DeliveryOptions{RetryMode::kInline, 2};
  config.Delivery.OrderedQueues = {OrderedQueueName(held.Url()), OrderedQueueName(dead.Url())};
  RabbitMQTimings timings = FastTimings();
  timings.hold = HoldLimits{1500ms, 500ms};
  ASSERT_LT(timings.hold.unacked_hold, kConsumerTimeout);
  auto rabbit =
      std::make_shared<RabbitMQ>(config.RabbitMQ, RealEnv(), log_, timings, config.Delivery);
  WebHook webhook(std::make_shared<FrameworkLogger>(STDERR_FILENO), config, rabbit, nullptr);
  Deliveries deliveries(config.Targets, std::make_shared<DeliveryClient>(), log_, nullptr);
  constexpr int kEvents = 3;
  {
    HostCalls calls(webhook, {"h", "d"}, kEvents, 0ms);
    ASSERT_TRUE(Eventually([&] { return calls.done(); }));
    ASSERT_EQ(calls.failed(), 0);
  }
  const std::vector<std::string> published_h = Published("h", kEvents);
  const std::vector<std::string> published_d = Published("d", kEvents);
  std::vector<std::string> queues = config.Delivery.OrderedQueues;
  queues.emplace_back(kDeadQueueName);
  std::map<std::string, QueueCounts> settled;
  const auto start = Clock::now();
  double seconds = 0;
  {
    std::jthread consumer(
        [&](std::stop_token stop) { rabbit->ReceiveJobsUntil(deliveries, stop); });
    ASSERT_TRUE(Eventually([&] {
      return held.Delivered().size() == published_h.size() &&
             dead.Delivered().size() == published_d.size() - 1;
    })) << ::testing::PrintToString(held.Arrivals())
        << ::testing::PrintToString(dead.Arrivals());
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_TRUE(Eventually([&] {
      std::map<std::string, QueueCounts> read;
      CountsText(node.broker(), queues, &read);
      return read[queues[0]] == QueueCounts{0, 0} && read[queues[1]] == QueueCounts{0, 0};
    }));
  }
  const std::string counts = CountsText(node.broker(), queues, &settled);
  for (const auto& [letter, recorder, published, discarded] :
       {std::tuple{"h", &held, published_h, std::set<std::string>{}},
        std::tuple{"d", &dead, published_d, std::set<std::string>{Quoted("d0")}}}) {
    const OrderTally tally = Tally(published, *recorder, discarded);
    std::cout << "[ order    ] acknowledgement timeout 3 s, hold 1.5 s, target " << letter << ": "
              << ::testing::PrintToString(recorder->Arrivals()) << "\n"
              << "[ counts   ] acknowledgement timeout 3 s, hold 1.5 s, target " << letter << ": "
              << Describe(tally) << "\n";
    EXPECT_TRUE(tally.order_kept) << letter;
    EXPECT_EQ(tally.lost, 0u) << letter;
  }
  std::cout << "[ broker   ] acknowledgement timeout 3 s, hold 1.5 s: " << counts << "; drained in "
            << seconds << " s\n";
  EXPECT_EQ(held.Arrivals(), (std::vector<std::string>{Quoted("h0"), Quoted("h0"), Quoted("h0"),
                                                       Quoted("h0"), Quoted("h1"), Quoted("h2")}));
  EXPECT_EQ(dead.Arrivals(),
            (std::vector<std::string>{Quoted("d0"), Quoted("d0"), Quoted("d0"), Quoted("d0"),
                                      Quoted("d0"), Quoted("d1"), Quoted("d2")}));
  // The schedules did outlast the broker's timeout: without the hand-backs the broker would
  // have closed the channel and handed the heads out again from their first attempt.
  EXPECT_GT(seconds, std::chrono::duration<double>(kConsumerTimeout).count());
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(AttemptLines("h0", n), n <= 3 ? 1u : 0u) << "h0 attempt " << n;
    EXPECT_EQ(AttemptLines("d0", n), 1u) << "d0 attempt " << n;
  }
  EXPECT_EQ(Count(Info(), "Recibir MSG: Recibiendo mensajes"), 1u);
  EXPECT_EQ(settled, (std::map<std::string, QueueCounts>{
                         {queues[0], {0, 0}}, {queues[1], {0, 0}}, {queues[2], {1, 0}}}));
}

}  // namespace
}  // namespace whk
