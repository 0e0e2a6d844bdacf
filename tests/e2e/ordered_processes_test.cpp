// Ordered targets with several plugin processes: two real webhooks executables consume the same
// ordered queues on the shared RabbitMQ node; the one active on a target's queue is killed
// (SIGKILL) while that target's head job waits for its next attempt, and the other one takes
// over where it stopped. Receivers on 127.0.0.1 record the order of arrival.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/launch_webhooks.h"
#include "jobqueue/queue_names.h"
#include "pluginhost/plugin_host.h"
#include "support/eventually.h"
#include "support/order_recorder.h"
#include "support/temp_dir.h"
#include "support/test_broker.h"
#include "support/test_job_queue.h"

namespace whk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::whk::testing::OrderRecorder;
using ::whk::testing::OrderTally;
using ::whk::testing::QueueCounts;

// The real executable waits 60 s before its first consumer cycle; this bounds every wait for
// the consumers. Reaching it is a failure, never a measurement.
constexpr auto kPatience = 180s;

std::string Quoted(const std::string& id) { return "\"" + id + "\""; }

// Polls `done` every 100 ms until it holds; false after kPatience.
template <typename Done>
bool Eventually(Done done) {
  return ::whk::testing::Eventually(done, kPatience, 100ms);
}

// Every entry of the plugin's error day files in `dir`.
std::string ErrorLog(const testing::TempDir& dir) {
  std::string text;
  const std::string logs = dir.path() + "/logs";
  if (!std::filesystem::exists(logs)) return text;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    if (entry.path().string().ends_with(".rabbitmq.error.log")) {
      text += dir.ReadFile("logs/" + entry.path().filename().string());
    }
  }
  return text;
}

// How often `log` names attempt `n` of event `id`.
size_t AttemptLines(const std::string& log, const std::string& id, int n) {
  const std::string attempt = "event: " + id + " Attempt " + std::to_string(n) + ":";
  size_t count = 0;
  for (size_t at = log.find(attempt); at != std::string::npos; at = log.find(attempt, at + 1)) {
    ++count;
  }
  return count;
}

// Makes the host's call for event <letter><i> (type "alta-<letter>", the quoted id as body).
void Post(EventPluginRPCClient& plugin, const std::string& letter, int i) {
  const std::string id = letter + std::to_string(i);
  Result<std::string> reply =
      plugin.PostEventoMySql(EventPluginArgs{"p", "alta-" + letter, Quoted(id), id});
  ASSERT_TRUE(reply.ok()) << id << ": " << reply.error().text();
}

// Two processes with the same targets, a and b, both ordered with 3 s before the second
// attempt; each head fails its first attempt. The host's calls alternate between the two
// processes. The process whose error log shows a0's first attempt is the active consumer of
// a's queue: it is killed during a0's wait. The other one takes a0 over (a job handed out
// again starts at attempt 1 in a process that never saw it), then every later job in order;
// more calls made through it afterwards come after them. Nothing is lost, and the broker holds
// nothing afterwards.
TEST(OrderedProcesses, SurvivorTakesOverAHeadWhoseProcessWasKilledInItsWait) {
  WHK_REQUIRE_TEST_BROKER(broker);
  // Both processes consume the shared job queue too.
  testing::BrokerQueueLock queue_lock(*broker);
  ASSERT_FALSE(testing::DeleteTestJobQueue(*broker));
  OrderRecorder first(Quoted("a0"), 1);
  OrderRecorder second(Quoted("b0"), 1);
  const std::vector<std::string> queues = {OrderedQueueName(first.Url()),
                                           OrderedQueueName(second.Url())};
  ASSERT_FALSE(testing::DeleteTestQueues(*broker, queues));

  const std::string config =
      "targets:\n"
      "  - endpoint: " +
      first.Url() +
      "\n"
      "    expectCode: 200\n"
      "    events: [alta-a]\n"
      "    ordered: true\n"
      "    retryWaits: [3s, 1s, 1s, 1s]\n"
      "  - endpoint: " +
      second.Url() +
      "\n"
      "    expectCode: 200\n"
      "    events: [alta-b]\n"
      "    ordered: true\n"
      "    retryWaits: [3s, 1s, 1s, 1s]\n"
      "delivery:\n"
      "  workers: 2\n"
      "rabbitmq:\n"
      "  user: " +
      broker->user + "\n  pass: " + broker->pass + "\n  url: " + broker->test_vhost_url() + "\n";
  testing::TempDir dirs[2];
  std::unique_ptr<PluginHost> hosts[2];
  std::shared_ptr<EventPluginRPCClient> plugins[2];
  for (int p = 0; p < 2; ++p) {
    dirs[p].WriteFile("webhooks.yaml", config);
    hosts[p] = testing::LaunchWebhooks(dirs[p]);
    ASSERT_NE(hosts[p], nullptr);
    Result<std::shared_ptr<EventPluginRPCClient>> plugin = hosts[p]->OpenEventPlugin();
    ASSERT_TRUE(plugin.ok()) << plugin.error().text();
    plugins[p] = *plugin;
  }

  // Events 0 .. 5 before the consumers start, through either process in turn.
  constexpr int kBefore = 6;
  constexpr int kAfter = 4;
  for (int i = 0; i < kBefore; ++i) {
    for (const char* letter : {"a", "b"}) Post(*plugins[i % 2], letter, i);
  }
  // a0's first attempt fails; the process that made it holds a0 through its 3 s wait.
  int active = -1;
  ASSERT_TRUE(Eventually([&] {
    for (int p = 0; p < 2; ++p) {
      if (AttemptLines(ErrorLog(dirs[p]), "a0", 1) > 0) active = p;
    }
    return active >= 0;
  }));
  const int survivor = 1 - active;
  // Within a0's wait: only its failed attempt has reached a. Read before the kill: once the
  // killed process's connection is gone, the survivor gets a0 at once and may deliver it
  // before the kill is even reaped. That the kill found a0 unacknowledged is shown at the
  // end: a received exactly one request more than its jobs.
  const size_t a_requests_before_kill = first.Arrivals().size();
  const auto killed_at = Clock::now();
  hosts[active]->process().Signal(SIGKILL);
  EXPECT_EQ(hosts[active]->WaitExit(10s), 128 + SIGKILL);
  EXPECT_EQ(a_requests_before_kill, 1u);
  for (int i = kBefore; i < kBefore + kAfter; ++i) {
    for (const char* letter : {"a", "b"}) Post(*plugins[survivor], letter, i);
  }

  std::vector<std::string> published_a;
  std::vector<std::string> published_b;
  for (int i = 0; i < kBefore + kAfter; ++i) {
    published_a.push_back(Quoted("a" + std::to_string(i)));
    published_b.push_back(Quoted("b" + std::to_string(i)));
  }
  ASSERT_TRUE(Eventually([&] {
    return first.Delivered().size() == published_a.size() &&
           second.Delivered().size() == published_b.size();
  })) << ::testing::PrintToString(first.Arrivals())
      << ::testing::PrintToString(second.Arrivals());
  const double took_over = std::chrono::duration<double>(Clock::now() - killed_at).count();
  // Every job placed is acknowledged by the survivor, which still runs.
  std::map<std::string, QueueCounts> all;
  ASSERT_TRUE(Eventually([&] {
    all = testing::ReadAllQueueCounts(*broker);
    for (const std::string& queue : queues) {
      if (all[queue] != QueueCounts{0, 0}) return false;
    }
    return true;
  }));
  const std::string survivor_log = ErrorLog(dirs[survivor]);
  const std::string killed_log = ErrorLog(dirs[active]);
  for (const auto& [letter, recorder, published] :
       {std::tuple{"a", &first, published_a}, std::tuple{"b", &second, published_b}}) {
    const OrderTally tally = testing::Tally(published, *recorder);
    std::cout << "[ order    ] plugin killed in a head's wait, target " << letter << ": "
              << ::testing::PrintToString(recorder->Arrivals()) << "\n"
              << "[ counts   ] plugin killed in a head's wait, target " << letter << ": "
              << testing::Describe(tally) << "\n";
    EXPECT_TRUE(tally.order_kept) << letter;
    EXPECT_EQ(tally.lost, 0u) << letter;
  }
  std::cout << "[ broker   ] plugin killed in a head's wait:";
  for (const std::string& queue : queues) {
    std::cout << " " << queue << " ready " << all[queue].ready << " unacknowledged "
              << all[queue].unacked << ";";
  }
  std::cout << " process " << active << " killed, delivered by process " << survivor << " in "
            << took_over << " s after the kill\n";
  // a0: its failed attempt in the killed process, attempt 1 again (delivered) in the survivor;
  // no job of a was delivered twice.
  EXPECT_EQ(AttemptLines(killed_log, "a0", 1), 1u);
  EXPECT_EQ(AttemptLines(survivor_log, "a0", 1), 0u);
  EXPECT_EQ(first.Arrivals().size(), published_a.size() + 1);

  ASSERT_FALSE(hosts[survivor]->Quit());
  EXPECT_EQ(hosts[survivor]->WaitExit(20s), 0);
  EXPECT_FALSE(testing::DeleteTestQueues(*broker, queues));
}

}  // namespace
}  // namespace whk
