// The road of one event through the real executable: the host calls Plugin.PostEventoMySql,
// the plugin publishes one job per subscribed target on the private RabbitMQ node, and a
// consumer reads back exactly the job the target and the event describe.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "delivery/day_log.h"
#include "delivery/message.h"
#include "e2e/launch_webhooks.h"
#include "pluginhost/plugin_host.h"
#include "support/posting_jobs.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"
#include "support/test_broker.h"
#include "support/test_job_queue.h"
#include "webhooks/rabbitmq.h"

namespace whk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Config(const testing::TestBroker& broker, const std::string& url) {
  return "targets:\n"
         "  - endpoint: http://127.0.0.1:9/first?a=1&b=<2>\n"
         "    expectCode: 201\n"
         "    headers:\n"
         "      X-Token: abc\n"
         "      Content-Type: application/json\n"
         "    events: [alta, baja]\n"
         "  - endpoint: http://127.0.0.1:9/second\n"
         "    expectCode: 200\n"
         "    events: [baja]\n"
         "rabbitmq:\n"
         "  user: " +
         broker.user + "\n  pass: " + broker.pass + "\n  url: " + url + "\n";
}

// Collects the jobs a consumer hands over.
class Collector {
 public:
  Error Handle(const std::string&, const Message& message) {
    MutexLock lock(mu_);
    messages_.push_back(message);
    cv_.NotifyAll();
    return Error();
  }
  std::vector<Message> WaitFor(size_t n) {
    MutexLock lock(mu_);
    cv_.WaitFor(mu_, seconds(30), [&] { return messages_.size() >= n; });
    return messages_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<Message> messages_;
};

TEST(EventFlow, PostEventoMySqlQueuesOneJobPerSubscribedTargetThroughTheRealPlugin) {
  WHK_REQUIRE_TEST_BROKER(broker);
  testing::BrokerQueueLock queue_lock(*broker);
  ASSERT_FALSE(testing::DeleteTestJobQueue(*broker));  // the read-back below starts empty
  testing::TempDir dir;
  dir.WriteFile("webhooks.yaml", Config(*broker, broker->test_vhost_url()));
  std::unique_ptr<PluginHost> host = testing::LaunchWebhooks(dir);
  ASSERT_NE(host, nullptr);
  Result<std::shared_ptr<EventPluginRPCClient>> plugin = host->OpenEventPlugin();
  ASSERT_TRUE(plugin.ok()) << plugin.error().text();

  // "alta" reaches the first target only; "Alta" reaches none; "baja" reaches both.
  for (const EventPluginArgs& args :
       {EventPluginArgs{"p", "alta", "{\"n\":1}", "17"}, EventPluginArgs{"p", "Alta", "x", "18"},
        EventPluginArgs{"p", "baja", "", "19"}}) {
    Result<std::string> reply = (*plugin)->PostEventoMySql(args);
    ASSERT_TRUE(reply.ok()) << args.IDEvento << ": " << reply.error().text();
    EXPECT_EQ(*reply, "");
  }

  // Read the queue back with a consumer of our own that does not wait between cycles.
  RabbitMQSettings settings{
      .User = broker->user, .Pass = broker->pass, .URL = broker->test_vhost_url()};
  RabbitMQTimings timings;
  timings.cycle_wait = milliseconds(0);
  RabbitMQ consumer(settings, RealEnv(), std::make_shared<const DayLog>(RealEnv()), timings);
  Collector collector;
  std::vector<Message> jobs;
  {
    testing::ScopedChdir in_dir(dir.path());
    std::jthread task([&](std::stop_token stop) {
      consumer.ReceiveJobsUntil(
          *::whk::testing::PostingJobs(
              [&](const std::string& id, const Message& m) { return collector.Handle(id, m); },
              consumer.log()),
          stop);
    });
    jobs = collector.WaitFor(3);
  }
  ASSERT_EQ(jobs.size(), 3u);
  const Message first{"http://127.0.0.1:9/first?a=1&b=<2>",
                      HeaderMap{{"Content-Type", "application/json"}, {"X-Token", "abc"}}, 201,
                      std::string("{\"n\":1}"), "17"};
  EXPECT_EQ(jobs[0], first);
  Message baja_first = first;
  baja_first.Body.reset();  // an empty event body travels as absent
  baja_first.IDEvento = "19";
  EXPECT_EQ(jobs[1], baja_first);
  EXPECT_EQ(jobs[2], (Message{"http://127.0.0.1:9/second", std::nullopt, 200, std::nullopt, "19"}));

  // The publisher's day-file lines are in the plugin's working directory.
  std::string info;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/logs")) {
    if (entry.path().string().ends_with(".rabbitmq.info.log")) {
      info += dir.ReadFile("logs/" + entry.path().filename().string());
    }
  }
  EXPECT_NE(info.find(" Enviar MSG: Mensaje publicado 17\r\n"), std::string::npos) << info;
  EXPECT_EQ(info.find("Mensaje publicado 18"), std::string::npos) << info;

  ASSERT_FALSE(host->Quit());
  EXPECT_EQ(host->WaitExit(seconds(20)), 0);
}

TEST(EventFlow, UnreachableBrokerComesBackAsTheCallsWrappedError) {
  WHK_REQUIRE_TEST_BROKER(broker);
  testing::TempDir dir;
  dir.WriteFile("webhooks.yaml", Config(*broker, "127.0.0.1:9"));
  std::unique_ptr<PluginHost> host = testing::LaunchWebhooks(dir);
  ASSERT_NE(host, nullptr);
  Result<std::shared_ptr<EventPluginRPCClient>> plugin = host->OpenEventPlugin();
  ASSERT_TRUE(plugin.ok()) << plugin.error().text();
  Result<std::string> reply = (*plugin)->PostEventoMySql(EventPluginArgs{"p", "alta", "x", "21"});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().text().rfind("Failed to send message: Failed to dial rabbitmq: ", 0), 0u)
      << reply.error().text();
  EXPECT_EQ(reply.error().text().find(broker->pass == "" ? "\x01" : ":" + broker->pass + "@"),
            std::string::npos);
  ASSERT_FALSE(host->Quit());
  EXPECT_EQ(host->WaitExit(seconds(20)), 0);
}

// PostEventoMySql waits for the broker, so it runs off the task that reads the host's calls:
// while one hangs on a broker that never speaks, a PreEventoMySql sent after it is answered.
TEST(EventFlow, HangingPostEventoMySqlDoesNotHoldUpTheCallsBehindIt) {
  WHK_REQUIRE_TEST_BROKER(broker);
  testing::SilentListener silent;
  testing::TempDir dir;
  dir.WriteFile("webhooks.yaml", Config(*broker, silent.hostport()));
  std::unique_ptr<PluginHost> host = testing::LaunchWebhooks(dir);
  ASSERT_NE(host, nullptr);
  Result<std::shared_ptr<EventPluginRPCClient>> plugin = host->OpenEventPlugin();
  ASSERT_TRUE(plugin.ok()) << plugin.error().text();
  std::atomic<bool> post_returned{false};
  std::jthread post([&] {
    (*plugin)->PostEventoMySql(EventPluginArgs{"p", "alta", "x", "22"}).IgnoreError();
    post_returned = true;
  });
  std::this_thread::sleep_for(milliseconds(300));  // the post is out, waiting for the broker
  Result<std::string> pre = (*plugin)->PreEventoMySql(EventPluginArgs{"p", "alta", "x", "23"});
  EXPECT_TRUE(pre.ok()) << pre.error().text();
  EXPECT_FALSE(post_returned) << "the post returned first: it did not wait for the broker";
  silent.Close();  // the broker's connection is refused: the post fails now
  post.join();
  ASSERT_FALSE(host->Quit());
  EXPECT_EQ(host->WaitExit(seconds(20)), 0);
}

}  // namespace
}  // namespace whk
