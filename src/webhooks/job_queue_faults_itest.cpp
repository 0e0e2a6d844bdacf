// The opt-in paths of the job queue when the broker refuses what we wait on: each test reads
// what the broker itself still holds (ready and unacknowledged), not only what the handler saw.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "jobqueue/job_moves.h"
#include "jobqueue/queue_names.h"
#include "jobqueue/retry_schedule.h"
#include "queue/field_table.h"
#include "support/concat.h"
#include "support/posting_jobs.h"
#include "support/rabbitmq_test_fixture.h"

namespace whk {
namespace {

using namespace std::chrono_literals;
using namespace ::whk::rabbitmq_itest;
using ::whk::testing::QueueCounts;
using ::whk::testing::ReadQueueCounts;
using ::whk::testing::RefusingPolicy;

class JobQueueFaultsTest : public RabbitMQTest {
 protected:
  QueueCounts Counts(std::string_view queue) const {
    return ReadQueueCounts(*broker_, std::string(queue));
  }
  // Waits until the broker's counts of `queue` are `want`; false after kPatience.
  bool AwaitCounts(std::string_view queue, QueueCounts want) const {
    const auto until = Clock::now() + kPatience;
    while (Counts(queue) != want) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // Declares the job queue (and returns once it exists), as a running plugin would have.
  void DeclareJobQueue() const {
    auto connection = Dial(*broker_);
    auto channel = std::move(OpenBrokerChannel(*connection)).value();
    ASSERT_TRUE(::whk::DeclareJobQueue(*channel).ok());
    CloseChannel(*channel).IgnoreError();
    CloseConnection(*connection).IgnoreError();
  }
  // Publishes `body` to the job queue as another program would, with `headers`.
  void PublishRaw(const std::string& body, FieldTable headers) const {
    auto connection = Dial(*broker_);
    auto channel = std::move(OpenBrokerChannel(*connection)).value();
    ASSERT_TRUE(::whk::DeclareJobQueue(*channel).ok());
    PublishProperties properties = JobProperties();
    properties.headers = std::move(headers);
    ASSERT_FALSE(channel->SelectConfirms());
    ASSERT_FALSE(channel->Publish("", kJobQueueName, properties, body));
    ASSERT_FALSE(channel->WaitForConfirms());
    CloseChannel(*channel).IgnoreError();
    CloseConnection(*connection).IgnoreError();
  }
};

// The delay queue refuses the copy (a negative confirm): the job is never acknowledged
// before a confirmed copy exists, so it stays held by the consumer through its inline wait.
TEST_F(JobQueueFaultsTest, RefusedDelayCopyLeavesTheJobHeld) {
  const RabbitMQTimings timings = FastTimings();
  RefusingPolicy refuse(*broker_, DelayQueueName(timings.retry_waits[0]));
  ASSERT_TRUE(refuse.ok());
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, timings, {.Retries = RetryMode::kQueue});
  QueueCounts during_second_attempt;
  RecordingHandler recorder([&](const std::string&, int call) {
    if (call == 1) return Error::New("down");
    during_second_attempt = Counts(kJobQueueName);
    return Error();
  });
  ASSERT_FALSE(rabbit.SendMessage("r", Job("r")));
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(2));
    EXPECT_TRUE(AwaitCounts(kJobQueueName, {0, 0}));
  }
  EXPECT_EQ(during_second_attempt, (QueueCounts{0, 1}));
  EXPECT_EQ(Counts(DelayQueueName(timings.retry_waits[0])), (QueueCounts{0, 0}));
  const std::vector<std::string> errors = Errors();
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[1],
            "Failed to delay event rabbitmq: the broker refused the message (basic.nack)");
}

// The dead queue refuses the dead letter, one worker and several: the job is never lost, its
// five attempts are never made again (it waits in a delay queue marked as spent), the jobs
// behind it flow, and once the refusal ends the dead letter is stored with its last error.
TEST_F(JobQueueFaultsTest, RefusedDeadLetterIsStoredLaterWithoutReplayingItsAttempts) {
  for (const int workers : {1, 3}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    const RabbitMQTimings timings = FastTimings();
    RabbitMQSettings settings = Settings(*broker_);
    settings.DeadLetters = true;
    RefusingPolicy refuse(*broker_, std::string(kDeadQueueName));
    ASSERT_TRUE(refuse.ok());
    RabbitMQ rabbit(settings, RealEnv(), log_, timings, {.Workers = workers});
    std::atomic<int> dead_calls{0};
    RecordingHandler recorder([&](const std::string& id, int) {
      if (id != "dead") return Error();
      return Error::New("down " + std::to_string(++dead_calls));
    });
    ASSERT_FALSE(rabbit.SendMessage("dead", Job("dead")));
    {
      std::jthread consumer([&](std::stop_token stop) {
        rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()),
                                stop);
      });
      ASSERT_TRUE(recorder.WaitForCalls(5));
      ASSERT_FALSE(rabbit.SendMessage("next", Job("next")));
      ASSERT_TRUE(recorder.WaitForCalls(6));  // the job behind it is delivered meanwhile
      // Several trips through the delay queue while the dead queue keeps refusing.
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(dead_calls.load(), 5);
      EXPECT_EQ(Counts(kDeadQueueName), (QueueCounts{0, 0}));
      // Never lost: once the refusal ends, the one job is in the dead queue, and nowhere else.
      refuse.Lift();
      EXPECT_TRUE(AwaitCounts(kDeadQueueName, {1, 0}));
      EXPECT_TRUE(AwaitCounts(kJobQueueName, {0, 0}));
    }
    EXPECT_EQ(dead_calls.load(), 5);
    EXPECT_EQ(Counts(DelayQueueName(timings.retry_waits[0])), (QueueCounts{0, 0}));
    Result<Delivery> dead = TakeOne(*broker_, kDeadQueueName);
    ASSERT_TRUE(dead.ok()) << dead.error().text();
    EXPECT_EQ(dead->body, Job("dead"));
    EXPECT_EQ(FieldInt(dead->headers, kDeadAttemptsHeader), 5);
    EXPECT_EQ(FieldText(dead->headers, kDeadLastErrorHeader), "down 5");
    EXPECT_GE(Count(Errors(),
                    "Failed to dead-letter event rabbitmq: the broker refused the "
                    "message (basic.nack)"),
              1u)
        << ::testing::PrintToString(Errors());
    DeleteQueue(*broker_, kDeadQueueName);
  }
}

// The dead queue and the delay queue the spent job would wait in both refuse: the consumer
// keeps the job (the broker shows it unacknowledged), never makes its attempts again, and
// stores its dead letter once the dead queue takes it.
TEST_F(JobQueueFaultsTest, DeadLetterAndSpentCopyBothRefusedKeepTheJobHeld) {
  const RabbitMQTimings timings = FastTimings();
  RabbitMQSettings settings = Settings(*broker_);
  settings.DeadLetters = true;
  RefusingPolicy refuse_dead(*broker_, std::string(kDeadQueueName));
  RefusingPolicy refuse_delay(*broker_, DelayQueueName(timings.retry_waits[0]));
  ASSERT_TRUE(refuse_dead.ok() && refuse_delay.ok());
  RabbitMQ rabbit(settings, RealEnv(), log_, timings);
  RecordingHandler recorder([](const std::string&, int) { return Error::New("down"); });
  ASSERT_FALSE(rabbit.SendMessage("held", Job("held")));
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(5));
    EXPECT_TRUE(AwaitCounts(kJobQueueName, {0, 1}));
    refuse_dead.Lift();
    EXPECT_TRUE(AwaitCounts(kDeadQueueName, {1, 0}));
    EXPECT_TRUE(AwaitCounts(kJobQueueName, {0, 0}));
  }
  EXPECT_EQ(recorder.calls().size(), 5u);
  EXPECT_GE(Count(Errors(),
                  "Failed to delay event rabbitmq: the broker refused the message "
                  "(basic.nack)"),
            1u);
  DeleteQueue(*broker_, kDeadQueueName);
}

// The shared publisher publishes every job as mandatory and waits for its confirm: a job no
// queue takes (the job queue was deleted after the connection declared it) or the queue
// refuses fails its call, and the broker holds nothing the host was told is queued.
TEST_F(JobQueueFaultsTest, SharedPublisherFailsJobsNoQueueTakes) {
  RabbitMQSettings settings = Settings(*broker_);
  settings.Publisher = PublisherMode::kShared;
  RabbitMQ rabbit(settings, RealEnv(), log_, FastTimings());
  ASSERT_FALSE(rabbit.SendMessage("first", Job("first")));  // declares the queue
  EXPECT_EQ(Counts(kJobQueueName), (QueueCounts{1, 0}));
  {
    RefusingPolicy refuse(*broker_, std::string(kJobQueueName));
    ASSERT_TRUE(refuse.ok());
    const Error refused = rabbit.SendMessage("refused", Job("refused"));
    EXPECT_EQ(refused.text(),
              "Failed to publish message rabbitmq: the broker refused the message (basic.nack)");
  }
  {
    // The default publisher waits for the same confirm.
    RefusingPolicy refuse(*broker_, std::string(kJobQueueName));
    ASSERT_TRUE(refuse.ok());
    RabbitMQ per_job(Settings(*broker_), RealEnv(), log_, FastTimings());
    EXPECT_EQ(per_job.SendMessage("refused", Job("refused")).text(),
              "Failed to publish message rabbitmq: the broker refused the message (basic.nack)");
    // (The policy itself drops what the queue held: the queue's count proves nothing here.)
  }
  DeleteJobQueue(*broker_);
  const Error returned = rabbit.SendMessage("returned", Job("returned"));
  EXPECT_EQ(returned.text().rfind("Failed to publish message rabbitmq: the broker returned the "
                                  "message: Exception (312) Reason: \"NO_ROUTE\"",
                                  0),
            0u)
      << returned.text();
  EXPECT_EQ(Counts(kJobQueueName), (QueueCounts{0, 0}));
  const std::vector<std::string> info = Info();
  EXPECT_EQ(Count(info, "Enviar MSG: Mensaje publicado refused"), 0u);
  EXPECT_EQ(Count(info, "Enviar MSG: Mensaje publicado returned"), 0u);
}

// Concurrent calls of the shared publisher go out in batches that share one confirm wait: while
// the queue refuses every job (a negative confirm for each), every call of every batch fails
// with the broker's refusal and none is logged as published; once the refusal is lifted, the
// calls succeed and the broker holds exactly their jobs, none unacknowledged.
TEST_F(JobQueueFaultsTest, SharedPublisherBatchesFailEveryRefusedCall) {
  RabbitMQSettings settings = Settings(*broker_);
  settings.Publisher = PublisherMode::kShared;
  RabbitMQ rabbit(settings, RealEnv(), log_, FastTimings());
  ASSERT_FALSE(rabbit.SendMessage("first", Job("first")));  // declares the queue
  constexpr int kThreads = 6;
  constexpr int kPerThread = 5;
  const auto send_all = [&](const std::string& prefix) {
    std::atomic<int> failed{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string id =
              ::whk::testing::Concat({prefix, std::to_string(t), "-", std::to_string(i)});
          const Error error = rabbit.SendMessage(id, Job(id));
          if (!error) continue;
          ++failed;
          EXPECT_EQ(error.text(),
                    "Failed to publish message rabbitmq: the broker refused the "
                    "message (basic.nack)");
        }
      });
    }
    threads.clear();
    return failed.load();
  };
  {
    RefusingPolicy refuse(*broker_, std::string(kJobQueueName));
    ASSERT_TRUE(refuse.ok());
    EXPECT_EQ(send_all("refused"), kThreads * kPerThread);
  }
  // The broker applies the lifted policy a moment later: one job gets through first. While the
  // change spreads, the broker may refuse a probe it still queues (its refusal is all a caller
  // can go by), so those probes are the only slack in the count. (The policy dropped what the
  // queue held, the first job included.)
  const auto limit = std::chrono::steady_clock::now() + 10s;
  int refused_probes = 0;
  while (rabbit.SendMessage("probe", Job("probe")) && std::chrono::steady_clock::now() < limit) {
    ++refused_probes;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(send_all("kept"), 0);
  const QueueCounts held = Counts(kJobQueueName);
  EXPECT_EQ(held.unacked, 0);
  EXPECT_GE(held.ready, kThreads * kPerThread + 1);
  EXPECT_LE(held.ready, kThreads * kPerThread + 1 + refused_probes);
  size_t refused_published = 0;
  for (const std::string& line : Info()) {
    if (line.find("Enviar MSG: Mensaje publicado refused") != std::string::npos) {
      ++refused_published;
    }
  }
  EXPECT_EQ(refused_published, 0u);
}

// With several workers, a job is acknowledged as soon as it ends: on a quiet queue nothing
// stays unacknowledged (a restart would deliver it again).
TEST_F(JobQueueFaultsTest, WorkersAcknowledgeEachJobOnAQuietQueue) {
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, FastTimings(), {.Workers = 4});
  for (int i = 0; i < 6; ++i)
    ASSERT_FALSE(rabbit.SendMessage("w", Job(::whk::testing::Concat({"w", std::to_string(i)}))));
  RecordingHandler recorder;
  std::jthread consumer([&](std::stop_token stop) {
    rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
  });
  ASSERT_TRUE(recorder.WaitForCalls(6));
  // The consumer keeps running, and no delivery arrives to carry the acknowledgements.
  EXPECT_TRUE(AwaitCounts(kJobQueueName, {0, 0}));
}

// A broker that allows one connection: the copies' connection is opened only when a copy is
// needed, so jobs that need none are delivered with several workers too.
TEST_F(JobQueueFaultsTest, WorkersNeedNoSecondConnectionUntilACopy) {
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, FastTimings(), {.Workers = 3});
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(rabbit.SendMessage("c", Job(::whk::testing::Concat({"c", std::to_string(i)}))));
  const std::string vhost = ::whk::testing::TestBroker::kTestVhost;
  ASSERT_EQ(::whk::testing::RabbitmqCtl(
                *broker_, "set_vhost_limits -p " + vhost + " '{\"max-connections\": 1}'"),
            0);
  RecordingHandler recorder;
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    const bool all = recorder.WaitForCalls(3);
    ::whk::testing::RabbitmqCtl(*broker_, "clear_vhost_limits -p " + vhost);
    ASSERT_TRUE(all);
    EXPECT_TRUE(AwaitCounts(kJobQueueName, {0, 0}));
  }
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
}

// Only a job that came back from one of our delay queues continues a schedule: the same header
// on a job published by anyone else starts it at attempt 1.
TEST_F(JobQueueFaultsTest, AttemptHeaderFromAnotherPublisherSkipsNothing) {
  PublishRaw(Job("outside"), {{std::string(kNextAttemptHeader), int64_t{5}}});
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, FastTimings());
  RecordingHandler recorder(
      [](const std::string&, int call) { return call == 1 ? Error::New("down") : Error(); });
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(2));
    EXPECT_TRUE(AwaitCounts(kJobQueueName, {0, 0}));
  }
  EXPECT_EQ(Errors(),
            (std::vector<std::string>{"Failed to do webhook: event: outside Attempt 1: down"}));
  EXPECT_EQ(Count(Info(), "Recibir MSG: Evento outside Enviado correctamente"), 1u);
}

// The broker closed the consumer's connection while the job was in its attempt: it hands the
// job out again, so no copy goes to a delay queue (the receiver would get the job twice).
TEST_F(JobQueueFaultsTest, NoCopyOfAJobWhoseChannelClosed) {
  const RabbitMQTimings timings = FastTimings();
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, timings, {.Retries = RetryMode::kQueue});
  RecordingHandler recorder([&](const std::string&, int call) {
    if (call > 1) return Error();
    ::whk::testing::RabbitmqCtl(*broker_, std::string("close_all_connections -p ") +
                                              ::whk::testing::TestBroker::kTestVhost +
                                              " 'closed by the test'");
    std::this_thread::sleep_for(200ms);  // the close reaches our socket
    return Error::New("down");
  });
  ASSERT_FALSE(rabbit.SendMessage("c", Job("c")));
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(2));
    EXPECT_TRUE(AwaitCounts(kJobQueueName, {0, 0}));
    std::this_thread::sleep_for(500ms);  // a copy would have come back by now
  }
  EXPECT_EQ(recorder.calls().size(), 2u);
  EXPECT_EQ(Counts(DelayQueueName(timings.retry_waits[0])), (QueueCounts{0, 0}));
  EXPECT_EQ(Count(Info(), "Recibir MSG: Evento c Enviado correctamente"), 1u);
}

}  // namespace
}  // namespace whk
