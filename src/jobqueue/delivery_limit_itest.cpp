// Quorum queues and the broker's delivery limit: a job handed out more often than the limit
// (20 by default on RabbitMQ 4.0 and later, emulated here with a policy) goes to the dead queue
// instead of vanishing, and a queue an older plugin declared without that route still declares.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "jobqueue/consumer.h"
#include "jobqueue/job_moves.h"
#include "jobqueue/publisher.h"
#include "jobqueue/queue_names.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"
#include "support/test_broker.h"
#include "support/test_job_queue.h"

namespace whk {
namespace {

using namespace std::chrono_literals;
using ::whk::testing::QueueCounts;
using ::whk::testing::TestBroker;

// RabbitMQ 4.0's default delivery limit of quorum queues.
constexpr int kBrokerDefaultLimit = 20;
// Upper bound for the broker to do what it was asked; hitting it is a failure.
constexpr auto kPatience = 60s;

// Classic queues keep the arguments they always had; quorum queues that jobs wait in gain the
// dead route; the quorum dead queue gains a delivery limit out of reach instead (a route into
// itself would be a cycle, which the broker drops).
TEST(DeliveryLimitArgumentsTest, OnlyQuorumQueuesGainTheDeadRoute) {
  const FieldTable route = {
      {"x-dead-letter-exchange", std::string()},
      {"x-dead-letter-routing-key", std::string("eventos_webhooks.dead")},
      {"x-dead-letter-strategy", std::string("at-least-once")},
      {"x-overflow", std::string("reject-publish")},
  };
  FieldTable quorum_job = {{"x-queue-type", std::string("quorum")}};
  quorum_job.insert(quorum_job.end(), route.begin(), route.end());
  FieldTable quorum_ordered = {{"x-single-active-consumer", true}};
  quorum_ordered.insert(quorum_ordered.end(), quorum_job.begin(), quorum_job.end());
  const std::string ordered = OrderedQueueName("http://127.0.0.1:9/ordered");
  struct Case {
    const char* what;
    FieldTable got;
    FieldTable want;
  };
  const std::vector<Case> cases = {
      {"classic job queue", RoutedJobQueueArguments(BrokerQueueType::kClassic), {}},
      {"classic ordered queue",
       RoutedOrderedQueueArguments(BrokerQueueType::kClassic),
       {{"x-single-active-consumer", true}}},
      {"classic, by name",
       RoutedQueueArgumentsFor(ordered, BrokerQueueType::kClassic),
       {{"x-single-active-consumer", true}}},
      {"quorum job queue", RoutedJobQueueArguments(BrokerQueueType::kQuorum), quorum_job},
      {"quorum ordered queue", RoutedOrderedQueueArguments(BrokerQueueType::kQuorum),
       quorum_ordered},
      {"quorum, by name", RoutedQueueArgumentsFor(ordered, BrokerQueueType::kQuorum),
       quorum_ordered},
      {"quorum job queue, by name",
       RoutedQueueArgumentsFor(kJobQueueName, BrokerQueueType::kQuorum), quorum_job},
      {"classic dead queue",
       RoutedQueueArgumentsFor(kDeadQueueName, BrokerQueueType::kClassic),
       {}},
      {"quorum dead queue",
       RoutedQueueArgumentsFor(kDeadQueueName, BrokerQueueType::kQuorum),
       {{"x-queue-type", std::string("quorum")}, {"x-delivery-limit", int64_t{1'000'000'000}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

class DeliveryLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = ::whk::testing::FindTestBroker();
    ASSERT_NE(broker_, nullptr) << "start a node first: eval \"$(scripts/rabbitmq-node.sh start)\"";
    lock_ = std::make_unique<::whk::testing::BrokerQueueLock>(*broker_);
    ASSERT_FALSE(::whk::testing::DeleteTestQueues(*broker_, Queues()));
  }
  void TearDown() override {
    if (broker_ != nullptr) ::whk::testing::DeleteTestQueues(*broker_, Queues()).IgnoreError();
  }

  std::vector<std::string> Queues() const {
    return {std::string(kJobQueueName), ordered_, std::string(kDeadQueueName)};
  }

  std::unique_ptr<BrokerConnection> Dial() const {
    Result<std::unique_ptr<BrokerConnection>> connection =
        DialBroker(BrokerAddress::Build(broker_->user, broker_->pass, broker_->test_vhost_url()));
    EXPECT_TRUE(connection.ok()) << connection.error().text();
    return connection.ok() ? std::move(connection).value() : nullptr;
  }

  // The next delivery of `channel`, or an error once `kPatience` passed without one.
  static Result<Delivery> NextWithin(BrokerChannel& channel, std::chrono::seconds patience) {
    std::stop_source stop;
    std::jthread timer([&stop, patience](std::stop_token cancelled) {
      const auto until = std::chrono::steady_clock::now() + patience;
      while (!cancelled.stop_requested() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      stop.request_stop();
    });
    return channel.NextDelivery(stop.get_token());
  }

  // Waits until the broker's counts of `queue` are `want`: quorum queues report them with a
  // lag. Returns the last counts read.
  QueueCounts AwaitCounts(const std::string& queue, QueueCounts want) const {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    QueueCounts got;
    do {
      got = ::whk::testing::ReadQueueCounts(*broker_, queue);
    } while (got != want && std::chrono::steady_clock::now() < until);
    return got;
  }

  const ::whk::testing::TestBroker* broker_ = nullptr;
  std::unique_ptr<::whk::testing::BrokerQueueLock> lock_;
  const std::string ordered_ = OrderedQueueName("http://127.0.0.1:9/delivery-limit");
};

// One job handed back (basic.reject with requeue) once more than the broker's default limit:
// the broker dead-letters it into the dead queue, where it says which queue it died in. The
// queue and the dead queue are declared as the plugin declares them.
TEST_F(DeliveryLimitTest, AJobReturnedPastTheLimitGoesToTheDeadQueue) {
  ::whk::testing::DeliveryLimitPolicy limit(*broker_, {std::string(kJobQueueName), ordered_},
                                            kBrokerDefaultLimit);
  ASSERT_TRUE(limit.ok());
  for (const std::string& queue : {std::string(kJobQueueName), ordered_}) {
    SCOPED_TRACE(queue);
    std::unique_ptr<BrokerConnection> connection = Dial();
    ASSERT_NE(connection, nullptr);
    std::unique_ptr<BrokerChannel> channel = std::move(OpenBrokerChannel(*connection)).value();
    for (const std::string_view name : {std::string_view(queue), kDeadQueueName}) {
      Result<RoutedDeclaration> declared =
          DeclareWithDeadRoute(*connection, channel, name, BrokerQueueType::kQuorum);
      ASSERT_TRUE(declared.ok()) << declared.error().text();
      EXPECT_FALSE(declared->older_arguments);
    }
    ASSERT_FALSE(channel->SelectConfirms());
    ASSERT_FALSE(channel->Publish("", queue, JobProperties(), "job"));
    ASSERT_FALSE(channel->WaitForConfirms());
    ASSERT_FALSE(channel->Qos(0, 1, false));
    ASSERT_TRUE(channel->Consume(queue, "returner").ok());
    int returns = 0;
    for (; returns <= kBrokerDefaultLimit; ++returns) {
      // The job comes back at once while it is under the limit; past it, never again.
      Result<Delivery> delivery =
          NextWithin(*channel, returns < kBrokerDefaultLimit ? kPatience : 5s);
      if (!delivery.ok()) break;
      ASSERT_FALSE(channel->Requeue(delivery->delivery_tag));
    }
    EXPECT_GE(returns, kBrokerDefaultLimit);
    EXPECT_FALSE(CloseChannel(*channel));
    EXPECT_FALSE(CloseConnection(*connection));

    EXPECT_EQ(AwaitCounts(std::string(kDeadQueueName), {1, 0}), (QueueCounts{1, 0}));
    EXPECT_EQ(AwaitCounts(queue, {0, 0}), (QueueCounts{0, 0}));
    std::unique_ptr<BrokerConnection> reader = Dial();
    ASSERT_NE(reader, nullptr);
    std::unique_ptr<BrokerChannel> dead = std::move(OpenBrokerChannel(*reader)).value();
    ASSERT_TRUE(dead->Consume(kDeadQueueName, "reader").ok());
    Result<Delivery> letter = NextWithin(*dead, kPatience);
    ASSERT_TRUE(letter.ok()) << letter.error().text();
    EXPECT_EQ(letter->body, "job");
    EXPECT_EQ(letter->death_queues, std::vector<std::string>{queue});
    EXPECT_FALSE(dead->Ack(letter->delivery_tag));
    EXPECT_FALSE(CloseChannel(*dead));
    EXPECT_FALSE(CloseConnection(*reader));
  }
}

// Declaring with the new arguments, per what the broker already holds. A quorum queue an older
// plugin declared is refused them (406, inequivalent arg), so it is declared with its old
// arguments on a new channel and reported, with a policy command that the broker takes; jobs
// still go in. A queue of another type is refused as before.
TEST_F(DeliveryLimitTest, DeclaresWhateverAnOlderPluginLeft) {
  const std::string job_queue(kJobQueueName);
  const std::string dead_queue(kDeadQueueName);
  constexpr BrokerQueueType kQuorum = BrokerQueueType::kQuorum;
  struct Case {
    const char* what;
    std::string queue;
    std::optional<FieldTable> existing;  // how the queue was declared before; none: new
    BrokerQueueType type;
    bool ok;
    bool older_arguments;
  };
  const std::vector<Case> cases = {
      {"new quorum queue", job_queue, std::nullopt, kQuorum, true, false},
      {"quorum queue of an older plugin", job_queue, JobQueueArguments(kQuorum), kQuorum, true,
       true},
      {"quorum ordered queue of an older plugin", ordered_, OrderedQueueArguments(kQuorum), kQuorum,
       true, true},
      {"quorum dead queue of an older plugin", dead_queue, JobQueueArguments(kQuorum), kQuorum,
       true, true},
      {"quorum queue with the route", job_queue, RoutedJobQueueArguments(kQuorum), kQuorum, true,
       false},
      {"classic queue", job_queue, FieldTable{}, BrokerQueueType::kClassic, true, false},
      {"classic queue, quorum asked", job_queue, FieldTable{}, kQuorum, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(::whk::testing::DeleteTestQueues(*broker_, Queues()));
    std::unique_ptr<BrokerConnection> connection = Dial();
    ASSERT_NE(connection, nullptr);
    std::unique_ptr<BrokerChannel> channel = std::move(OpenBrokerChannel(*connection)).value();
    if (c.existing) {
      ASSERT_TRUE(
          channel->DeclareQueue(c.queue, false, /*durable=*/true, false, false, *c.existing).ok());
    }
    Result<RoutedDeclaration> declared =
        DeclareWithDeadRoute(*connection, channel, c.queue, c.type);
    ASSERT_EQ(declared.ok(), c.ok) << (declared.ok() ? "" : declared.error().text());
    if (c.ok) {
      EXPECT_EQ(declared->older_arguments, c.older_arguments);
      // The channel left behind takes jobs.
      ASSERT_FALSE(channel->SelectConfirms());
      ASSERT_FALSE(channel->Publish("", c.queue, JobProperties(), "job"));
      EXPECT_FALSE(channel->WaitForConfirms());
      EXPECT_FALSE(CloseChannel(*channel));
    } else {
      EXPECT_NE(declared.error().text().find("inequivalent arg 'x-queue-type'"), std::string::npos)
          << declared.error().text();
    }
    EXPECT_FALSE(CloseConnection(*connection));
    if (c.older_arguments) {
      // The command the error log offers is one the broker takes (here on the test host).
      const std::string text = MissingDeadRouteText(c.queue);
      const std::string prefix = "rabbitmqctl set_policy ";
      const size_t at = text.find(prefix);
      ASSERT_NE(at, std::string::npos) << text;
      const std::string args = text.substr(at + prefix.size());
      const std::string name =
          args.substr(args.find("webhooks-limit-"),
                      args.find(' ', args.find("webhooks-limit-")) - args.find("webhooks-limit-"));
      std::string output;
      EXPECT_EQ(::whk::testing::RabbitmqCtl(
                    *broker_, "set_policy -p " + std::string(TestBroker::kTestVhost) + " " + args,
                    &output),
                0)
          << output;
      ::whk::testing::RabbitmqCtl(
          *broker_, "clear_policy -p " + std::string(TestBroker::kTestVhost) + " " + name);
    }
  }
}

// Delivers every job at once, counting them.
class DeliveringHandler final : public JobHandler {
 public:
  std::unique_ptr<TakenJob> Take(const Delivery&) override { return std::make_unique<Job>(*this); }
  bool WaitFor(int n) {
    MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (delivered_ < n) {
      if (!cv_.WaitUntil(mu_, until) && delivered_ < n) return false;
    }
    return true;
  }

 private:
  class Job final : public TakenJob {
   public:
    explicit Job(DeliveringHandler& handler) : handler_(handler) {}
    const std::string& Lane() const override { return lane_; }
    const std::vector<std::chrono::milliseconds>* RetryWaits() const override { return nullptr; }
    JobOutcome Attempt(int, bool) override {
      MutexLock lock(handler_.mu_);
      ++handler_.delivered_;
      handler_.cv_.NotifyAll();
      return JobOutcome::Delivered();
    }

   private:
    DeliveringHandler& handler_;
    const std::string lane_ = "lane";
  };
  Mutex mu_;
  CondVar cv_;
  int delivered_ GUARDED_BY(mu_) = 0;
};

class RecordingLog final : public ConsumerLog {
 public:
  void Info(std::string_view) const override {}
  void Error(std::string_view text) const override {
    MutexLock lock(mu_);
    errors_.emplace_back(text);
  }
  std::vector<std::string> errors() const {
    MutexLock lock(mu_);
    return errors_;
  }

 private:
  mutable Mutex mu_;
  mutable std::vector<std::string> errors_ GUARDED_BY(mu_);
};

// The plugin's own declarations on quorum queues: both publishers, the consumer (the job queue,
// an ordered queue and the dead queue) and the copies to the dead queue. New queues get the
// dead route (declared again from outside, they take it without a refusal); queues an older
// plugin left keep their arguments, every part still works with them, and the consumer names
// each in the error log.
TEST_F(DeliveryLimitTest, EveryPartOfThePluginDeclaresTheRouteOrKeepsAnOlderQueue) {
  RabbitMQSettings settings{broker_->user, broker_->pass, broker_->test_vhost_url()};
  settings.QueueType = BrokerQueueType::kQuorum;
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "queues of an older plugin" : "new queues");
    ASSERT_FALSE(::whk::testing::DeleteTestQueues(*broker_, Queues()));
    if (older) {
      std::unique_ptr<BrokerConnection> connection = Dial();
      ASSERT_NE(connection, nullptr);
      std::unique_ptr<BrokerChannel> channel = std::move(OpenBrokerChannel(*connection)).value();
      for (const std::string& queue : Queues()) {
        ASSERT_TRUE(channel
                        ->DeclareQueue(queue, false, /*durable=*/true, false, false,
                                       QueueArgumentsFor(queue, BrokerQueueType::kQuorum))
                        .ok());
      }
      EXPECT_FALSE(CloseConnection(*connection));
    }
    JobQueueTimings timings;
    timings.cycle_wait = 50ms;
    for (const PublisherMode mode : {PublisherMode::kPerJob, PublisherMode::kShared}) {
      RabbitMQSettings with_mode = settings;
      with_mode.Publisher = mode;
      const std::unique_ptr<Publisher> publisher =
          MakePublisher(with_mode, NodesDialer(with_mode, timings.dial), {ordered_});
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      ASSERT_FALSE(publisher->PublishTo(kJobQueueName, "job", deadline));
      ASSERT_FALSE(publisher->PublishTo(ordered_, "ordered", deadline));
    }
    DeliveringHandler handler;
    const RecordingLog log;
    JobConsumer consumer(settings, {.OrderedQueues = {ordered_}}, RealEnv(), log, timings);
    {
      std::jthread thread([&](std::stop_token stop) { consumer.RunUntil(handler, stop); });
      EXPECT_TRUE(handler.WaitFor(4));
    }
    JobMoves moves(NodesDialer(settings, timings.dial), settings.QueueType, RealEnv());
    Delivery dead;
    dead.body = "dead";
    const Error moved = moves.ToDeadQueue(dead, 5, "failed");
    EXPECT_FALSE(moved) << moved.text();

    std::vector<std::string> named;
    for (const std::string& queue : Queues()) {
      const std::string text = MissingDeadRouteText(queue);
      for (const std::string& line : log.errors()) {
        if (line == text) named.push_back(queue);
      }
    }
    EXPECT_EQ(named, older ? Queues() : std::vector<std::string>{});
    // What the plugin left: declared again with the route, a queue it made takes it as it is.
    std::unique_ptr<BrokerConnection> connection = Dial();
    ASSERT_NE(connection, nullptr);
    std::unique_ptr<BrokerChannel> channel = std::move(OpenBrokerChannel(*connection)).value();
    for (const std::string& queue : Queues()) {
      SCOPED_TRACE(queue);
      Result<RoutedDeclaration> again =
          DeclareWithDeadRoute(*connection, channel, queue, BrokerQueueType::kQuorum);
      ASSERT_TRUE(again.ok()) << again.error().text();
      EXPECT_EQ(again->older_arguments, older);
    }
    EXPECT_FALSE(CloseConnection(*connection));
    EXPECT_EQ(AwaitCounts(std::string(kJobQueueName), {0, 0}), (QueueCounts{0, 0}));
    EXPECT_EQ(AwaitCounts(ordered_, {0, 0}), (QueueCounts{0, 0}));
    EXPECT_EQ(AwaitCounts(std::string(kDeadQueueName), {1, 0}), (QueueCounts{1, 0}));
  }
}

}  // namespace
}  // namespace whk
