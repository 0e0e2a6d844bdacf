// The consumer's own figures (jobs in flight, discarded jobs) recorded while it drains a
// real RabbitMQ queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "delivery/day_log.h"
#include "delivery/message.h"
#include "metrics/metrics.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"
#include "support/posting_jobs.h"
#include "support/temp_dir.h"
#include "support/test_broker.h"
#include "support/test_job_queue.h"
#include "webhooks/rabbitmq.h"

namespace whk {
namespace {

using namespace std::chrono_literals;

// The appended newline makes the value match to its end: "webhooks_jobs_in_flight 1" is not found
// in "webhooks_jobs_in_flight 10\n". The start is not anchored, and a last line without a newline
// does not match.
bool HasLine(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

// Sends the body as given over a connection of its own, without EncodeMessage, so a test can queue
// text that is not a job. The first step that fails ends the call with its error.
Error PublishRaw(const testing::TestBroker& broker, const std::string& body) {
  Result<std::unique_ptr<BrokerConnection>> connection =
      DialBroker(BrokerAddress::Build(broker.user, broker.pass, broker.test_vhost_url()));
  if (!connection.ok()) return connection.error();
  Result<std::unique_ptr<BrokerChannel>> channel = OpenBrokerChannel(**connection);
  if (!channel.ok()) return channel.error();
  // Declared before the publish, so the queue exists even if nothing has declared it yet.
  if (Result<std::string> queue = DeclareJobQueue(**channel); !queue.ok()) return queue.error();
  WHK_RETURN_IF_ERROR((*channel)->Publish("", kJobQueueName, PublishProperties(), body));
  CloseChannel(**channel).IgnoreError();
  return CloseConnection(**connection);
}

TEST(ConsumerMetricsTest, CountsJobsInFlightAndDiscardedJobs) {
  const testing::TestBroker* broker = testing::FindTestBroker();
  ASSERT_NE(broker, nullptr) << "start a node first: eval \"$(scripts/rabbitmq-node.sh start)\"";
  testing::BrokerQueueLock lock(*broker);
  ASSERT_FALSE(testing::DeleteTestJobQueue(*broker));  // nothing an earlier test left behind
  testing::TempDir dir;
  testing::ScopedChdir in_dir(dir.path());
  auto log = std::make_shared<const DayLog>(RealEnv());
  log->PrepareDirectory();
  auto metrics = std::make_shared<Metrics>();
  RabbitMQTimings timings;
  timings.cycle_wait = 50ms;
  // Short waits let the failing job run out of attempts well within the 30 s limit below.
  timings.retry_waits = {10ms, 10ms, 10ms, 10ms};
  // DeliveryOptions{} means one worker, so at most one job is in flight at once. The test keeps
  // its own pointer to the metrics to render them.
  RabbitMQ rabbit(RabbitMQSettings{broker->user, broker->pass, broker->test_vhost_url()}, RealEnv(),
                  log, timings, DeliveryOptions{}, metrics);

  // In order: a job that fails every attempt, a text that is not a job, a job delivered.
  Message failing;
  failing.IDEvento = "fails";
  Message delivered;
  delivered.IDEvento = "delivered";
  ASSERT_FALSE(rabbit.SendMessage("fails", EncodeMessage(failing)));
  ASSERT_FALSE(PublishRaw(*broker, "not json"));
  ASSERT_FALSE(rabbit.SendMessage("delivered", EncodeMessage(delivered)));

  std::atomic<bool> done{false};
  std::string seen_in_flight;
  {
    // Leaving this block requests stop and joins the thread, so seen_in_flight, a plain string, is
    // read below only after its writer has ended.
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(
                                  [&](const std::string& id, const Message&) -> Error {
                                    if (id == "fails") return Error::New("endpoint down");
                                    if (id != "delivered")
                                      return Error::New("a job this test did not publish: " + id);
                                    // Rendered inside the callback, while this job still counts as
                                    // in flight. On a mismatch the whole text is kept, so the
                                    // failed comparison shows it.
                                    const std::string text = metrics->Render();
                                    seen_in_flight =
                                        HasLine(text, "webhooks_jobs_in_flight 1") ? "1" : text;
                                    done = true;
                                    return Error();
                                  },
                                  rabbit.log()),
                              stop);
    });
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(done.load());
  EXPECT_EQ(seen_in_flight, "1");
  const std::string text = metrics->Render();
  // Two discards: "fails" once its attempts are used up, and "not json"; the delivered job adds
  // none.
  EXPECT_TRUE(HasLine(text, "webhooks_jobs_discarded_total 2")) << text;
  EXPECT_TRUE(HasLine(text, "webhooks_jobs_in_flight 0")) << text;
}

}  // namespace
}  // namespace whk
