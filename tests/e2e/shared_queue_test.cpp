// Several plugin processes, one queue: two real webhooks executables consume the same job
// queue on the private RabbitMQ node and share its jobs; each job reaches the endpoint once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "delivery/day_log.h"
#include "delivery/message.h"
#include "e2e/launch_webhooks.h"
#include "pluginhost/plugin_host.h"
#include "support/concat.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_broker.h"
#include "support/test_job_queue.h"
#include "webhooks/rabbitmq.h"

namespace whk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The real executable waits 60 s before its first consumer cycle; this bounds the whole wait
// for the jobs to arrive. Reaching it is a failure, never a measurement.
constexpr auto kPatience = 180s;

// The ids of the "Evento <id> Enviado correctamente" lines in a plugin directory's day files.
std::vector<std::string> DeliveredIds(const testing::TempDir& dir) {
  std::vector<std::string> ids;
  const std::string logs = dir.path() + "/logs";
  if (!std::filesystem::exists(logs)) return ids;
  const std::string prefix = " Recibir MSG: Evento ";
  const std::string suffix = " Enviado correctamente";
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    if (!entry.path().string().ends_with(".rabbitmq.info.log")) continue;
    const std::string text = dir.ReadFile("logs/" + entry.path().filename().string());
    for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
      const std::string line = text.substr(start, end - start);
      const size_t at = line.find(prefix);
      if (at == std::string::npos || !line.ends_with(suffix)) continue;
      const size_t id_start = at + prefix.size();
      ids.push_back(line.substr(id_start, line.size() - suffix.size() - id_start));
    }
  }
  return ids;
}

TEST(SharedQueue, TwoPluginProcessesShareTheJobsOfOneQueue) {
  WHK_REQUIRE_TEST_BROKER(broker);
  testing::BrokerQueueLock queue_lock(*broker);
  ASSERT_FALSE(testing::DeleteTestJobQueue(*broker));

  // The endpoint takes a moment per job, so neither process can drain the queue alone
  // before the other one starts consuming.
  Mutex mu;
  std::map<std::string, int> posts;  // body -> requests
  testing::LocalHttpServer endpoint(
      [&](const testing::HttpRequest& request, testing::HttpConnection& connection) {
        {
          MutexLock lock(mu);
          ++posts[request.body];
        }
        std::this_thread::sleep_for(50ms);
        connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      });
  endpoint.StopRecording();

  constexpr int kJobs = 40;
  testing::TempDir publisher_dir;
  {
    testing::ScopedChdir in_dir(publisher_dir.path());
    RabbitMQ publisher(
        RabbitMQSettings{
            .User = broker->user, .Pass = broker->pass, .URL = broker->test_vhost_url()},
        RealEnv(), std::make_shared<const DayLog>(RealEnv()));
    for (int i = 0; i < kJobs; ++i) {
      Message job;
      job.Endpoint = endpoint.Url("/hook");
      job.ExpectCode = 200;
      job.Body = "job " + std::to_string(i);
      job.IDEvento = ::whk::testing::Concat({"e", std::to_string(i)});
      ASSERT_FALSE(publisher.SendMessage(job.IDEvento, EncodeMessage(job)));
    }
  }

  // Two plugin processes on the same queue: one with the default consumer, one with workers.
  const std::string rabbitmq = "rabbitmq:\n  user: " + broker->user + "\n  pass: " + broker->pass +
                               "\n  url: " + broker->test_vhost_url() + "\n";
  testing::TempDir first_dir;
  testing::TempDir second_dir;
  first_dir.WriteFile("webhooks.yaml", "targets: []\n" + rabbitmq);
  second_dir.WriteFile("webhooks.yaml", "targets: []\ndelivery:\n  workers: 4\n" + rabbitmq);
  std::unique_ptr<PluginHost> first = testing::LaunchWebhooks(first_dir);
  std::unique_ptr<PluginHost> second = testing::LaunchWebhooks(second_dir);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  const auto until = Clock::now() + kPatience;
  while (DeliveredIds(first_dir).size() + DeliveredIds(second_dir).size() < kJobs &&
         Clock::now() < until) {
    std::this_thread::sleep_for(200ms);
  }
  const std::vector<std::string> by_first = DeliveredIds(first_dir);
  const std::vector<std::string> by_second = DeliveredIds(second_dir);
  EXPECT_GT(by_first.size(), 0u);
  EXPECT_GT(by_second.size(), 0u);
  std::map<std::string, int> delivered;
  for (const std::string& id : by_first) ++delivered[id];
  for (const std::string& id : by_second) ++delivered[id];
  EXPECT_EQ(delivered.size(), static_cast<size_t>(kJobs));
  for (const auto& [id, count] : delivered) EXPECT_EQ(count, 1) << id;
  {
    MutexLock lock(mu);
    EXPECT_EQ(posts.size(), static_cast<size_t>(kJobs));
    for (const auto& [body, count] : posts) EXPECT_EQ(count, 1) << body;
  }

  ASSERT_FALSE(first->Quit());
  ASSERT_FALSE(second->Quit());
  EXPECT_EQ(first->WaitExit(20s), 0);
  EXPECT_EQ(second->WaitExit(20s), 0);
}

}  // namespace
}  // namespace whk
