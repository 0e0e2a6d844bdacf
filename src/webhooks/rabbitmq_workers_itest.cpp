// The consumer with parallel workers (delivery.workers) against the private RabbitMQ node.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/mutex.h"
#include "delivery/delivery.h"
#include "delivery/message.h"
#include "support/concat.h"
#include "support/http_test_server.h"
#include "support/manual_env.h"
#include "support/posting_jobs.h"
#include "support/rabbitmq_test_fixture.h"
#include "webhooks/rabbitmq.h"

namespace whk {
namespace {

using namespace std::chrono_literals;
using namespace ::whk::rabbitmq_itest;

DeliveryOptions Workers(int n) {
  DeliveryOptions delivery;
  delivery.Workers = n;
  return delivery;
}

// Waits until the job queue is empty; the last acknowledgement follows the last call.
void AwaitEmptyQueue(const std::function<uint32_t()>& depth) {
  const auto until = Clock::now() + kPatience;
  while (depth() != 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
}

// Four workers hold four jobs at once (each call waits until all four are in); every job is
// still handled exactly as one at a time: same attempts, same lines, one acknowledgement.
TEST_F(RabbitMQTest, WorkersRunJobsAtOnceEachHandledAsOneAtATime) {
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, FastTimings(), Workers(4));
  Mutex mu;
  CondVar cv;
  std::set<std::string> started;  // first attempts seen so far
  std::map<std::string, int> seen;
  RecordingHandler recorder([&](const std::string& id, int) -> Error {
    MutexLock lock(mu);
    const int n = ++seen[id];
    if (n == 1) {
      started.insert(id);
      cv.NotifyAll();
      // Only four jobs in flight together let this wait end.
      if (!cv.WaitFor(mu, kPatience, [&] { return started.size() >= 4; })) {
        return Error::New("never ran alongside the others");
      }
    }
    if (id == "a" && n <= 2) return Error::New("status 500 " + std::to_string(n));
    if (id == "c") return Error::New("refused " + std::to_string(n));
    return Error();
  });
  for (const std::string id : {"a", "b", "c", "d"}) ASSERT_FALSE(rabbit.SendMessage(id, Job(id)));
  ASSERT_FALSE(rabbit.SendMessage("x", "not json"));
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(3 + 1 + 5 + 1));
    AwaitEmptyQueue([&] { return JobQueueDepth(*broker_); });
  }
  EXPECT_EQ(recorder.calls().size(), 10u);
  EXPECT_EQ(JobQueueDepth(*broker_), 0u);
  const std::vector<std::string> info = Info();
  // One cycle: a lost or doubled acknowledgement would have closed the channel.
  EXPECT_EQ(Count(info, "Recibir MSG: Recibiendo mensajes"), 1u);
  for (const std::string id : {"a", "b", "d"}) {
    EXPECT_EQ(Count(info, "Recibir MSG: Enviando evento " + id), 1u);
    EXPECT_EQ(Count(info, "Recibir MSG: Evento " + id + " Enviado correctamente"), 1u);
  }
  EXPECT_EQ(Count(info, "Recibir MSG: Evento c Enviado correctamente"), 0u);
  const std::vector<std::string> errors = Errors();
  EXPECT_EQ(errors.size(), 2u + 5u + 1u + 1u) << ::testing::PrintToString(errors);
  EXPECT_EQ(Count(errors, "Failed to do webhook: event: a Attempt 1: status 500 1"), 1u);
  EXPECT_EQ(Count(errors, "Failed to do webhook: event: a Attempt 2: status 500 2"), 1u);
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(Count(errors, "Failed to do webhook: event: c Attempt " + std::to_string(n) +
                                ": refused " + std::to_string(n)),
              1u);
  }
  EXPECT_EQ(Count(errors, "Discarted event: c"), 1u);
  // The per-job order of lines is kept: the discard line follows the fifth attempt.
  const auto fifth = std::find(errors.begin(), errors.end(),
                               "Failed to do webhook: event: c Attempt 5: refused 5");
  EXPECT_NE(fifth, errors.end());
  EXPECT_EQ(std::find(errors.begin(), errors.end(), "Discarted event: c") - fifth, 1);
}

// A job whose endpoint hangs holds only its own worker: the other jobs are delivered and
// acknowledged meanwhile, and the hanging one is acknowledged once it ends.
TEST_F(RabbitMQTest, AHangingJobHoldsOnlyItsOwnWorker) {
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, FastTimings(), Workers(2));
  Mutex mu;
  CondVar cv;
  bool release = false;
  RecordingHandler recorder([&](const std::string& id, int) -> Error {
    if (id != "slow") return Error();
    MutexLock lock(mu);
    cv.Wait(mu, [&] { return release; });
    return Error();
  });
  ASSERT_FALSE(rabbit.SendMessage("slow", Job("slow")));
  for (int i = 0; i < 6; ++i)
    ASSERT_FALSE(rabbit.SendMessage(std::to_string(i), Job(std::to_string(i))));
  std::jthread consumer([&](std::stop_token stop) {
    rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
  });
  ASSERT_TRUE(recorder.WaitForCalls(7));
  // Everything but the hanging job is acknowledged while it still hangs.
  const auto until = Clock::now() + kPatience;
  while (JobQueueDepth(*broker_) != 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Count(Info(), "Recibir MSG: Evento slow Enviado correctamente"), 0u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(Count(Info(), "Recibir MSG: Evento " + std::to_string(i) + " Enviado correctamente"),
              1u);
  }
  {
    MutexLock lock(mu);
    release = true;
  }
  cv.NotifyAll();
  const auto until_done = Clock::now() + kPatience;
  while (Count(Info(), "Recibir MSG: Evento slow Enviado correctamente") == 0 &&
         Clock::now() < until_done) {
    std::this_thread::sleep_for(20ms);
  }
  consumer.request_stop();
  consumer.join();
  EXPECT_EQ(Count(Info(), "Recibir MSG: Evento slow Enviado correctamente"), 1u);
  EXPECT_EQ(Count(Info(), "Recibir MSG: Recibiendo mensajes"), 1u);
  EXPECT_EQ(JobQueueDepth(*broker_), 0u);
}

// A panic in one worker's job ends the cycle after the other jobs finish; that job stays
// unacknowledged and comes back in the next cycle, the others are acknowledged once.
TEST_F(RabbitMQTest, PanicInAWorkerIsLoggedAndOnlyItsJobComesBack) {
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, FastTimings(), Workers(3));
  std::atomic<bool> thrown{false};
  RecordingHandler recorder([&](const std::string& id, int) -> Error {
    if (id == "p" && !thrown.exchange(true)) throw std::runtime_error("handler blew up");
    return Error();
  });
  ASSERT_FALSE(rabbit.SendMessage("p", Job("p")));
  ASSERT_FALSE(rabbit.SendMessage("q", Job("q")));
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    const auto until = Clock::now() + kPatience;
    while (Count(Info(), "Recibir MSG: Evento p Enviado correctamente") == 0 &&
           Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    AwaitEmptyQueue([&] { return JobQueueDepth(*broker_); });
  }
  EXPECT_EQ(Errors(), (std::vector<std::string>{"PANIC: handler blew up"}));
  const std::vector<std::string> info = Info();
  EXPECT_GE(Count(info, "Recibir MSG: Recibiendo mensajes"), 2u);
  EXPECT_EQ(Count(info, "Recibir MSG: Evento p Enviado correctamente"), 1u);
  EXPECT_EQ(JobQueueDepth(*broker_), 0u);
}

// A stop while jobs wait between attempts leaves every one of them queued.
TEST_F(RabbitMQTest, StopDuringWorkersRetryWaitsLeavesTheirJobsQueued) {
  ManualEnv env;
  env.HoldWaitsAfter(1);  // the cycle wait passes; the retry waits hold
  RabbitMQ rabbit(Settings(*broker_), env, log_, RabbitMQTimings(), Workers(3));
  for (const std::string id : {"k1", "k2", "k3"}) ASSERT_FALSE(rabbit.SendMessage(id, Job(id)));
  RecordingHandler recorder([](const std::string&, int) { return Error::New("down"); });
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    ASSERT_TRUE(env.AwaitStartedWaits(4, kPatience));
  }
  EXPECT_EQ(recorder.calls().size(), 3u);
  EXPECT_EQ(Errors().size(), 3u);
  EXPECT_EQ(JobQueueDepth(*broker_), 3u);
}

// Real deliveries: eight workers post to a local endpoint that answers after 100 ms, and the
// endpoint sees several requests at once; every job is delivered and acknowledged once.
TEST_F(RabbitMQTest, WorkersPostToARealEndpointConcurrently) {
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  ::whk::testing::LocalHttpServer server(
      [&](const ::whk::testing::HttpRequest&, ::whk::testing::HttpConnection& connection) {
        const int now = ++in_flight;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(100ms);
        --in_flight;
        connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      });
  DeliveryClient client;
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, FastTimings(), Workers(8));
  constexpr int kJobs = 24;
  for (int i = 0; i < kJobs; ++i) {
    Message message;
    message.Endpoint = server.Url("/hook");
    message.ExpectCode = 200;
    message.Body = "{\"n\":" + std::to_string(i) + "}";
    message.IDEvento = ::whk::testing::Concat({"e", std::to_string(i)});
    ASSERT_FALSE(rabbit.SendMessage(message.IDEvento, EncodeMessage(message)));
  }
  RecordingHandler recorder([&](const std::string&, int) { return Error(); });
  const MessageHandler deliver = [&](const std::string& id, const Message& message) {
    recorder.handler()(id, message).IgnoreError();
    return DeliverMessage(client, message);
  };
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(deliver, rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(kJobs));
    AwaitEmptyQueue([&] { return JobQueueDepth(*broker_); });
    const auto until = Clock::now() + kPatience;
    while (Info().size() < 1 + 2 * kJobs && Clock::now() < until) std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(most.load(), 1);
  EXPECT_LE(most.load(), 8);
  EXPECT_EQ(server.Requests().size(), static_cast<size_t>(kJobs));
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
  const std::vector<std::string> info = Info();
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_EQ(Count(info, "Recibir MSG: Evento e" + std::to_string(i) + " Enviado correctamente"),
              1u);
  }
  EXPECT_EQ(JobQueueDepth(*broker_), 0u);
}

// Workers with delivery.retries: queue: a failing job is copied to its delay queue (over the
// workers' own connection, confirmed) and acknowledged; it comes back with its next attempt
// and continues its schedule, while the other workers keep delivering.
TEST_F(RabbitMQTest, WorkersMoveRetriesToDelayQueuesAndTheJobContinuesItsSchedule) {
  DeliveryOptions delivery = Workers(3);
  delivery.Retries = RetryMode::kQueue;
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, FastTimings(), delivery);
  Mutex mu;
  std::map<std::string, int> seen;
  RecordingHandler recorder([&](const std::string& id, int) -> Error {
    MutexLock lock(mu);
    const int n = ++seen[id];
    if (id == "a" && n <= 2) return Error::New("status 503 " + std::to_string(n));
    return Error();
  });
  for (const std::string id : {"a", "b", "c", "d"}) ASSERT_FALSE(rabbit.SendMessage(id, Job(id)));
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(3 + 3));
    const auto until = Clock::now() + kPatience;
    while (Count(Info(), "Recibir MSG: Evento a Enviado correctamente") == 0 &&
           Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    AwaitEmptyQueue([&] { return JobQueueDepth(*broker_); });
  }
  EXPECT_EQ(recorder.calls().size(), 6u);
  const std::vector<std::string> info = Info();
  EXPECT_EQ(Count(info, "Recibir MSG: Recibiendo mensajes"), 1u);
  for (const std::string id : {"a", "b", "c", "d"}) {
    EXPECT_EQ(Count(info, "Recibir MSG: Enviando evento " + id), 1u) << id;
    EXPECT_EQ(Count(info, "Recibir MSG: Evento " + id + " Enviado correctamente"), 1u) << id;
  }
  EXPECT_EQ(Errors(), (std::vector<std::string>{
                          "Failed to do webhook: event: a Attempt 1: status 503 1",
                          "Failed to do webhook: event: a Attempt 2: status 503 2",
                      }));
  EXPECT_EQ(JobQueueDepth(*broker_), 0u);
}

}  // namespace
}  // namespace whk
