// The publisher and the consumer against the private RabbitMQ node, with their day-file logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/mutex.h"
#include "delivery/day_log.h"
#include "delivery/delivery.h"
#include "delivery/message.h"
#include "http/address_guard.h"
#include "http/delivery_client.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"
#include "queue/consumer_tag.h"
#include "support/http_test_server.h"
#include "support/manual_env.h"
#include "support/posting_jobs.h"
#include "support/rabbitmq_test_fixture.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"
#include "support/test_broker.h"
#include "webhooks/rabbitmq.h"

namespace whk {
namespace {

using namespace std::chrono_literals;
using namespace ::whk::rabbitmq_itest;

TEST_F(RabbitMQTest, SendMessagePublishesOnePersistentTextMessageAndLogsBothLines) {
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, FastTimings());
  const std::string body = Job("ev-1");
  EXPECT_FALSE(rabbit.SendMessage("ev-1", body));
  EXPECT_FALSE(rabbit.SendMessage("ev-2", ""));  // an empty job is still one message

  EXPECT_EQ(Info(), (std::vector<std::string>{
                        "Enviar MSG: Enviando un mensaje a la cola ev-1",
                        "Enviar MSG: Mensaje publicado ev-1",
                        "Enviar MSG: Enviando un mensaje a la cola ev-2",
                        "Enviar MSG: Mensaje publicado ev-2",
                    }));
  EXPECT_TRUE(Errors().empty());

  auto connection = Dial(*broker_);
  auto channel = std::move(OpenBrokerChannel(*connection)).value();
  ASSERT_TRUE(channel->Consume(kJobQueueName, NextConsumerTag()).ok());
  for (const std::string& expected : {body, std::string()}) {
    Result<Delivery> delivery = channel->NextDelivery();
    ASSERT_TRUE(delivery.ok()) << delivery.error().text();
    EXPECT_EQ(delivery->body, expected);
    EXPECT_EQ(delivery->exchange, "");
    EXPECT_EQ(delivery->routing_key, "eventos_webhooks");
    EXPECT_EQ(delivery->content_type, "text/plain");
    EXPECT_EQ(delivery->delivery_mode, 2);
    EXPECT_FALSE(delivery->has_other_properties);
    EXPECT_FALSE(channel->Ack(delivery->delivery_tag));
  }
  CloseChannel(*channel).IgnoreError();
  CloseConnection(*connection).IgnoreError();
}

TEST_F(RabbitMQTest, SendMessageFailuresAreLoggedReturnedAndNeverClaimPublication) {
  // A queue with other flags makes the declaration fail.
  {
    auto connection = Dial(*broker_);
    auto channel = std::move(OpenBrokerChannel(*connection)).value();
    ASSERT_TRUE(channel->DeclareQueue(kJobQueueName, false, /*durable=*/false, false, false).ok());
    CloseChannel(*channel).IgnoreError();
    CloseConnection(*connection).IgnoreError();
  }
  const std::string refused = "127.0.0.1:" + std::to_string(RefusedPort());
  const struct {
    RabbitMQSettings settings;
    std::string expected;  // exact text, or prefix when it ends in "..."
  } cases[] = {
      {{broker_->user, "s3cret-pass", refused},
       "Failed to dial rabbitmq: connect tcp " + refused + ": connection refused"},
      {{broker_->user, "s3cret-pass", broker_->test_vhost_url()},
       "Failed to dial rabbitmq: Exception (403) Reason: \"username or password not allowed\""},
      {{broker_->user, "s3cret pass", broker_->test_vhost_url()},
       "Failed to dial rabbitmq: URI must not contain whitespace"},
      {{broker_->user, broker_->pass, broker_->hostport + "/nosuch"},
       "Failed to dial rabbitmq: Exception (403) Reason: \"no access to this vhost\""},
      {Settings(*broker_),
       "Failed to declare queue rabbitmq: Exception (406) Reason: \"PRECONDITION_FAILED - "
       "inequivalent arg 'durable' for queue 'eventos_webhooks' in vhost 'whk-tests/': received "
       "'true' "
       "but current is 'false'\""},
  };
  std::vector<std::string> expected_errors;
  for (const auto& c : cases) {
    RabbitMQ rabbit(c.settings, RealEnv(), log_, FastTimings());
    const Error error = rabbit.SendMessage("ev-9", Job("ev-9"));
    EXPECT_EQ(error.text(), c.expected);
    expected_errors.push_back(c.expected);
  }
  EXPECT_EQ(Errors(), expected_errors);
  const std::vector<std::string> info = Info();
  EXPECT_EQ(info.size(), std::size(cases));
  EXPECT_EQ(Count(info, "Enviar MSG: Enviando un mensaje a la cola ev-9"), std::size(cases));
  for (const std::string& entry : Errors()) {
    EXPECT_EQ(entry.find("s3cret"), std::string::npos) << "password in the log: " << entry;
  }
  DeleteJobQueue(*broker_);
}

TEST_F(RabbitMQTest, ConcurrentSendMessagesEachQueueTheirJob) {
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, FastTimings());
  constexpr int kThreads = 6;
  constexpr int kPerThread = 5;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string id = std::to_string(t) + "-" + std::to_string(i);
          if (rabbit.SendMessage(id, Job(id))) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(JobQueueDepth(*broker_), static_cast<uint32_t>(kThreads * kPerThread));
  EXPECT_EQ(Info().size(), static_cast<size_t>(2 * kThreads * kPerThread));
}

TEST_F(RabbitMQTest, ConsumerDeliversInOrderAcksEachJobOnceAndRetriesOnTheSchedule) {
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, FastTimings());
  // a: fails twice then succeeds; b: succeeds; c: fails five times; two non-jobs between.
  std::map<std::string, int> seen;  // only the consumer thread touches it
  RecordingHandler recorder([&seen](const std::string& id, int) -> Error {
    const int n = ++seen[id];
    if (id == "a" && n <= 2) return Error::New("status 500 " + std::to_string(n));
    if (id == "c") return Error::New("refused " + std::to_string(n));
    return Error();
  });
  ASSERT_FALSE(rabbit.SendMessage("a", Job("a")));
  const std::string not_json = "not json";
  const std::string wrong_types = "{\"expectcode\":\"200\",\"idevento\":\"w\"}";
  ASSERT_FALSE(rabbit.SendMessage("x", not_json));
  ASSERT_FALSE(rabbit.SendMessage("w", wrong_types));
  ASSERT_FALSE(rabbit.SendMessage("b", Job("b")));
  ASSERT_FALSE(rabbit.SendMessage("c", Job("c")));
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(3 + 1 + 5));
    // The last acknowledgement follows the last call; a depth of 0 shows it arrived.
    const auto until = Clock::now() + kPatience;
    while (JobQueueDepth(*broker_) != 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  }
  const auto calls = recorder.calls();
  std::vector<std::string> order;
  for (const auto& call : calls) {
    order.push_back(call.id);
    EXPECT_EQ(call.id, call.message_id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a", "a", "b", "c", "c", "c", "c", "c"}));
  // Each retry waited at least its scheduled time.
  const auto gap = [&](size_t i) { return calls[i].at - calls[i - 1].at; };
  EXPECT_GE(gap(1), 100ms);
  EXPECT_GE(gap(2), 150ms);
  for (size_t i = 5; i < 9; ++i) EXPECT_GE(gap(i), FastTimings().retry_waits[i - 5]);

  EXPECT_EQ(JobQueueDepth(*broker_), 0u);
  const std::vector<std::string> info = Info();
  // One cycle handled everything: a second acknowledgement of any delivery would have
  // closed the channel and started another cycle.
  EXPECT_EQ(Count(info, "Recibir MSG: Recibiendo mensajes"), 1u);
  for (const std::string id : {"a", "b"}) {
    EXPECT_EQ(Count(info, "Recibir MSG: Enviando evento " + id), 1u);
    EXPECT_EQ(Count(info, "Recibir MSG: Evento " + id + " Enviado correctamente"), 1u);
  }
  EXPECT_EQ(Count(info, "Recibir MSG: Enviando evento c"), 1u);
  EXPECT_EQ(Count(info, "Recibir MSG: Evento c Enviado correctamente"), 0u);

  std::vector<std::string> errors = Errors();
  ASSERT_EQ(errors.size(), 2u + 2u + 5u + 1u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0], "Failed to do webhook: event: a Attempt 1: status 500 1");
  EXPECT_EQ(errors[1], "Failed to do webhook: event: a Attempt 2: status 500 2");
  // Non-jobs are logged with the decoder's own text, acknowledged and never delivered.
  const Result<Message> bad_syntax = DecodeMessage(not_json);
  const Result<Message> bad_types = DecodeMessage(wrong_types);
  ASSERT_FALSE(bad_syntax.ok());
  ASSERT_FALSE(bad_types.ok());
  EXPECT_EQ(errors[2], "Failed to unmarshal json: " + bad_syntax.error().text());
  EXPECT_EQ(errors[3], "Failed to unmarshal json: " + bad_types.error().text());
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(errors[3 + n], "Failed to do webhook: event: c Attempt " + std::to_string(n) +
                                 ": refused " + std::to_string(n));
  }
  EXPECT_EQ(errors[9], "Discarted event: c");
}

TEST_F(RabbitMQTest, ConsumerUsesTheProcessConsumerTagAndNoCycleStartsBeforeTheWait) {
  // The production cycle wait, held until the stop: the consumer is found parked in its
  // first wait, and stopping it there means no cycle ever started.
  {
    ManualEnv env;
    env.HoldWaitsAfter(0);
    RabbitMQ rabbit(Settings(*broker_), env, log_);
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(
          *::whk::testing::PostingJobs([](const std::string&, const Message&) { return Error(); },
                                       rabbit.log()),
          stop);
    });
    ASSERT_TRUE(env.AwaitStartedWaits(1, kPatience));
    EXPECT_EQ(env.StartedWaits(), (std::vector<std::chrono::milliseconds>{60s}));
    EXPECT_TRUE(Info().empty());
    consumer.request_stop();
    consumer.join();
    EXPECT_EQ(env.StartedWaits().size(), 1u);
    EXPECT_TRUE(env.CompletedWaits().empty());
  }
  EXPECT_TRUE(Info().empty());

  // The tag of a consumer: "ctag-" + invocation name + "-" + the process's next number.
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, FastTimings());
  Mutex mu;
  CondVar cv;
  bool release = false;
  RecordingHandler recorder([&](const std::string&, int) -> Error {
    MutexLock lock(mu);
    cv.Wait(mu, [&] { return release; });
    return Error();
  });
  const std::string before = NextConsumerTag();
  ASSERT_FALSE(rabbit.SendMessage("t", Job("t")));
  std::jthread consumer([&](std::stop_token stop) {
    rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
  });
  ASSERT_TRUE(recorder.WaitForCalls(1));
  std::string consumers;
  EXPECT_EQ(::whk::testing::RabbitmqCtl(
                *broker_,
                std::string("list_consumers -q --no-table-headers -p ") + TestBroker::kTestVhost,
                &consumers),
            0)
      << consumers;
  const std::string prefix = "ctag-" + InvocationName() + "-";
  const int next = std::stoi(before.substr(prefix.size())) + 1;
  EXPECT_NE(consumers.find(prefix + std::to_string(next)), std::string::npos) << consumers;
  {
    MutexLock lock(mu);
    release = true;
  }
  cv.NotifyAll();
}

TEST_F(RabbitMQTest, PanicInTheHandlerIsLoggedAndTheJobComesBackInTheNextCycle) {
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, FastTimings());
  RecordingHandler recorder([](const std::string&, int call) -> Error {
    if (call == 1) throw std::runtime_error("handler blew up");
    return Error();
  });
  ASSERT_FALSE(rabbit.SendMessage("p", Job("p")));
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(2));
    const auto until = Clock::now() + kPatience;
    while (JobQueueDepth(*broker_) != 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(recorder.calls().size(), 2u);
  const std::vector<std::string> errors = Errors();
  EXPECT_EQ(errors, (std::vector<std::string>{"PANIC: handler blew up"}));
  const std::vector<std::string> info = Info();
  EXPECT_GE(Count(info, "Recibir MSG: Recibiendo mensajes"), 2u);
  EXPECT_EQ(Count(info, "Recibir MSG: Evento p Enviado correctamente"), 1u);
  EXPECT_EQ(JobQueueDepth(*broker_), 0u);
}

// The production schedule, run on a manual clock: the consumer waits 60 s before its first
// cycle, and a job that keeps failing is tried five times, 60, 300, 600 and 900 s apart,
// then discarded. The day files carry the same clock. Every wait is held in the consumer
// here (a hold limit of a day); which waits move to delay queues is tested below.
TEST_F(RabbitMQTest, ProductionScheduleWaitsInOrderBeforeEachAttempt) {
  ::whk::testing::ScopedTimeZone utc("UTC");
  ManualEnv env;  // starts at 2024-03-07T14:05:09Z
  const auto day_log = std::make_shared<const DayLog>(env);
  RabbitMQTimings timings;  // production timings
  timings.hold.unacked_hold = 24h;
  RabbitMQ rabbit(Settings(*broker_), env, day_log, timings);
  ASSERT_FALSE(rabbit.SendMessage("s", Job("s")));
  // Delivered only once "s" is acknowledged (prefetch 1); it succeeds at once.
  ASSERT_FALSE(rabbit.SendMessage("end", Job("end")));

  Mutex mu;
  std::vector<SystemTime> attempts;  // the clock at each attempt of "s"
  RecordingHandler recorder([&](const std::string& id, int) -> Error {
    if (id != "s") return Error();
    MutexLock lock(mu);
    attempts.push_back(env.Now());
    return Error::New("down " + std::to_string(attempts.size()));
  });
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(6));
  }
  EXPECT_EQ(JobQueueDepth(*broker_), 0u);

  EXPECT_EQ(env.CompletedWaits(),
            (std::vector<std::chrono::milliseconds>{60s, 60s, 300s, 600s, 900s}));
  const SystemTime start = ManualEnv::DefaultStart();
  EXPECT_EQ(attempts, (std::vector<SystemTime>{start + 60s, start + 120s, start + 420s,
                                               start + 1020s, start + 1920s}));
  EXPECT_EQ(dir_.ReadFile("logs/20240307.rabbitmq.error.log"),
            "2024-03-07T14:06:09Z Failed to do webhook: event: s Attempt 1: down 1\r\n"
            "2024-03-07T14:07:09Z Failed to do webhook: event: s Attempt 2: down 2\r\n"
            "2024-03-07T14:12:09Z Failed to do webhook: event: s Attempt 3: down 3\r\n"
            "2024-03-07T14:22:09Z Failed to do webhook: event: s Attempt 4: down 4\r\n"
            "2024-03-07T14:37:09Z Failed to do webhook: event: s Attempt 5: down 5\r\n"
            "2024-03-07T14:37:09Z Discarted event: s\r\n");
}

// The consumer with a guarded client, on the production schedule and a manual clock: a job for
// a refused address (127.0.0.1) fails its five attempts without reaching its endpoint, in the
// usual log lines, and is discarded; the job behind it, for an allowed network (127.0.0.2), is
// delivered. The broker holds nothing afterwards.
TEST_F(RabbitMQTest, GuardRefusedJobsFailOnTheUsualSchedule) {
  ::whk::testing::ScopedTimeZone utc("UTC");
  ManualEnv env;  // starts at 2024-03-07T14:05:09Z
  const auto day_log = std::make_shared<const DayLog>(env);
  RabbitMQTimings timings;  // production timings
  timings.hold.unacked_hold = 24h;
  RabbitMQ rabbit(Settings(*broker_), env, day_log, timings);
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  ::whk::testing::LocalHttpServer inside(::whk::testing::Respond(ok));
  ::whk::testing::LocalHttpServer allowed(::whk::testing::Respond(ok), {}, "127.0.0.2");
  DeliveryClientOptions options;
  options.address_guard = AddressGuard({*IpNetwork::Parse("127.0.0.2/32")});
  DeliveryClient client(options);
  const auto job = [](const std::string& id, const std::string& endpoint) {
    return "{\"endpoint\":\"" + endpoint +
           "\",\"headers\":null,\"expectcode\":200,"
           "\"body\":null,\"idevento\":\"" +
           id + "\"}";
  };
  ASSERT_FALSE(rabbit.SendMessage("in", job("in", inside.Url("/hook"))));
  ASSERT_FALSE(rabbit.SendMessage("out", job("out", allowed.Url("/hook"))));

  Mutex mu;
  std::vector<SystemTime> attempts;  // the clock at each attempt, either job
  RecordingHandler recorder;
  const MessageHandler record = recorder.handler();
  const MessageHandler deliver = [&](const std::string& id, const Message& message) {
    {
      MutexLock lock(mu);
      attempts.push_back(env.Now());
    }
    const Error error = DeliverMessage(client, message);
    record(id, message).IgnoreError();  // counted once the attempt is over
    return error;
  };
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(deliver, rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(6));
    const auto until = Clock::now() + kPatience;
    while (JobQueueDepth(*broker_) != 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  }
  // Nothing ready once the consumer is gone: both jobs were acknowledged, none came back.
  EXPECT_EQ(JobQueueDepth(*broker_), 0u);
  EXPECT_TRUE(inside.Requests().empty());
  EXPECT_EQ(allowed.Requests().size(), 1u);

  const SystemTime start = ManualEnv::DefaultStart();
  EXPECT_EQ(attempts, (std::vector<SystemTime>{start + 60s, start + 120s, start + 420s,
                                               start + 1020s, start + 1920s, start + 1920s}));
  const char* const times[] = {"14:06:09", "14:07:09", "14:12:09", "14:22:09", "14:37:09"};
  std::string errors;
  for (int n = 1; n <= 5; ++n) {
    errors += "2024-03-07T" + std::string(times[n - 1]) +
              "Z Failed to do webhook: event: in Attempt " + std::to_string(n) +
              ": Failed to do request: Post \"" + inside.Url("/hook") +
              "\": address 127.0.0.1 is not allowed (delivery.blockPrivateNetworks)\r\n";
  }
  errors += "2024-03-07T14:37:09Z Discarted event: in\r\n";
  EXPECT_EQ(dir_.ReadFile("logs/20240307.rabbitmq.error.log"), errors);
  EXPECT_EQ(Count(Info(), "Recibir MSG: Evento out Enviado correctamente"), 1u);
}

// A stop during a retry wait ends the consumer there: no further attempt, no
// acknowledgement, so the broker keeps the job for a later consumer.
TEST_F(RabbitMQTest, StopDuringARetryWaitLeavesTheJobQueued) {
  ManualEnv env;
  env.HoldWaitsAfter(1);  // the cycle wait passes; the first retry wait holds
  RabbitMQ rabbit(Settings(*broker_), env, log_);
  ASSERT_FALSE(rabbit.SendMessage("k", Job("k")));
  RecordingHandler recorder([](const std::string&, int) { return Error::New("down"); });
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    ASSERT_TRUE(env.AwaitStartedWaits(2, kPatience));
  }
  // The cycle wait, the retry wait cut short, and the next cycle's wait, which meets the stop.
  EXPECT_EQ(env.StartedWaits(), (std::vector<std::chrono::milliseconds>{60s, 60s, 60s}));
  EXPECT_EQ(env.CompletedWaits(), (std::vector<std::chrono::milliseconds>{60s}));
  EXPECT_EQ(recorder.calls().size(), 1u);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"Failed to do webhook: event: k Attempt 1: down"}));
  EXPECT_EQ(Count(Info(), "Recibir MSG: Evento k Enviado correctamente"), 0u);
  EXPECT_EQ(JobQueueDepth(*broker_), 1u);
}

// A cycle whose set-up fails logs one line with its step's prefix, closes what it opened,
// and the next cycle tries again.
TEST_F(RabbitMQTest, SetUpFailuresAreLoggedOncePerCycle) {
  const std::string refused = "127.0.0.1:" + std::to_string(RefusedPort());
  enum Fault { kBrokerDown, kQueueWithOtherFlags, kExclusiveConsumerElsewhere };
  const struct {
    Fault fault;
    std::string line;
  } cases[] = {
      {kBrokerDown, "Failed to dial rabbitmq: connect tcp " + refused + ": connection refused"},
      {kQueueWithOtherFlags,
       "Failed to declare queue rabbitmq: Exception (406) Reason: \"PRECONDITION_FAILED - "
       "inequivalent arg 'durable' for queue 'eventos_webhooks' in vhost 'whk-tests/': received "
       "'true' but current is 'false'\""},
      {kExclusiveConsumerElsewhere,
       "Failed to register a consumer rabbitmq: Exception (403) Reason: \"ACCESS_REFUSED - queue "
       "'eventos_webhooks' in vhost 'whk-tests/' in exclusive use\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::filesystem::remove_all(dir_.path() + "/logs");
    log_->PrepareDirectory();
    DeleteJobQueue(*broker_);
    RabbitMQSettings settings = Settings(*broker_);
    // Holds the queue's only consumer, exclusively, for the case that needs it.
    std::unique_ptr<BrokerConnection> holder = Dial(*broker_);
    std::unique_ptr<BrokerChannel> holder_channel = std::move(OpenBrokerChannel(*holder)).value();
    switch (c.fault) {
      case kBrokerDown:
        settings.URL = refused;
        break;
      case kQueueWithOtherFlags:
        ASSERT_TRUE(
            holder_channel->DeclareQueue(kJobQueueName, false, /*durable=*/false, false, false)
                .ok());
        break;
      case kExclusiveConsumerElsewhere:
        ASSERT_TRUE(DeclareJobQueue(*holder_channel).ok());
        ASSERT_TRUE(holder_channel->Consume(kJobQueueName, "holder", /*exclusive=*/true).ok());
        break;
    }
    // Three cycle waits pass at once; the fourth holds the consumer until the stop, so
    // exactly three cycles run.
    ManualEnv env;
    env.HoldWaitsAfter(3);
    RabbitMQ rabbit(settings, env, log_, FastTimings());
    {
      std::jthread consumer([&](std::stop_token stop) {
        rabbit.ReceiveJobsUntil(
            *::whk::testing::PostingJobs([](const std::string&, const Message&) { return Error(); },
                                         rabbit.log()),
            stop);
      });
      ASSERT_TRUE(env.AwaitStartedWaits(4, kPatience));
    }
    CloseChannel(*holder_channel).IgnoreError();
    CloseConnection(*holder).IgnoreError();
    EXPECT_EQ(env.CompletedWaits(), std::vector<std::chrono::milliseconds>(3, 50ms));
    const std::vector<std::string> errors = Errors();
    EXPECT_EQ(errors, std::vector<std::string>(3, c.line));
    EXPECT_EQ(Info(), std::vector<std::string>(3, "Recibir MSG: Recibiendo mensajes"));
  }
  DeleteJobQueue(*broker_);
}

// The broker restarts while a job waits between attempts: the attempts go on, the final
// acknowledgement is lost with the connection, and the broker hands the persistent job out
// again to a later cycle, where it is delivered and acknowledged. Nothing is lost.
TEST_F(RabbitMQTest, BrokerRestartDuringARetryWaitRedeliversTheJob) {
  ::whk::testing::PrivateBrokerNode node;
  ASSERT_TRUE(node.ok());
  RabbitMQTimings timings = FastTimings();
  timings.retry_waits[0] = 1s;
  timings.dial.heartbeat = 1s;
  RabbitMQ rabbit(Settings(node.broker()), RealEnv(), log_, timings);
  std::atomic<bool> restarted{false};
  RecordingHandler recorder([&](const std::string&, int call) -> Error {
    if (call == 1) {
      // Restart the broker from inside the first attempt; its failure starts the 1 s wait.
      std::string output;
      EXPECT_EQ(::whk::testing::RabbitmqCtl(node.broker(), "stop_app", &output), 0) << output;
      EXPECT_EQ(::whk::testing::RabbitmqCtl(node.broker(), "start_app", &output), 0) << output;
      restarted = true;
      return Error::New("endpoint down");
    }
    return Error();
  });
  ASSERT_FALSE(rabbit.SendMessage("r", Job("r")));
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(3));
    const auto until = Clock::now() + kPatience;
    while (JobQueueDepth(node.broker()) != 0 && Clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_TRUE(restarted.load());
  EXPECT_EQ(recorder.calls().size(), 3u);
  EXPECT_EQ(JobQueueDepth(node.broker()), 0u);
  const std::vector<std::string> info = Info();
  EXPECT_EQ(Count(info, "Recibir MSG: Evento r Enviado correctamente"), 2u);
  EXPECT_GE(Count(info, "Recibir MSG: Recibiendo mensajes"), 2u);
  EXPECT_EQ(Count(Errors(), "Failed to do webhook: event: r Attempt 1: endpoint down"), 1u);
}

}  // namespace
}  // namespace whk
