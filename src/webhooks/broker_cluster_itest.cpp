// The publisher and the consumer against a local three-node cluster with quorum queues and
// the node list: the node they are connected to is killed midway (SIGKILL, no orderly
// shutdown), and no job is lost. Each case runs on a cluster of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "support/posting_jobs.h"
#include "support/rabbitmq_test_fixture.h"
#include "support/test_broker.h"

namespace whk {
namespace {

using namespace std::chrono_literals;
using namespace ::whk::rabbitmq_itest;
using ::whk::testing::PrivateBrokerCluster;

class BrokerClusterTest : public RabbitMQTest {
 protected:
  // Only the cluster is used: the shared node and its queue lock are not needed.
  void SetUp() override {
    chdir_ = std::make_unique<::whk::testing::ScopedChdir>(dir_.path());
    log_->PrepareDirectory();
  }

  // All three nodes in order (the first is the one connected to while it lives), quorum
  // queues, and broker waits short enough that a call caught by the crash fails soon.
  static RabbitMQSettings ClusterSettings(const PrivateBrokerCluster& cluster) {
    RabbitMQSettings settings = Settings(cluster.nodes()[0]);
    settings.Nodes = cluster.hostports();
    settings.QueueType = BrokerQueueType::kQuorum;
    return settings;
  }
  static RabbitMQTimings ClusterTimings() {
    RabbitMQTimings timings = FastTimings();
    timings.dial.connect_timeout = 5s;
    timings.dial.handshake_timeout = 5s;
    timings.dial.call_timeout = 5s;
    return timings;
  }

  // Waits until `done` holds; false after kPatience.
  template <typename Predicate>
  static bool AwaitTrue(Predicate done) {
    const auto until = Clock::now() + kPatience;
    while (!done()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  static std::set<std::string> DistinctJobs(RecordingHandler& recorder) {
    std::set<std::string> ids;
    for (const auto& call : recorder.calls()) ids.insert(call.message_id);
    return ids;
  }
};

// Publishing: node 1 dies while jobs are being published. Publishes caught by the crash may
// fail (the caller keeps the job), later ones go to node 2; every job whose publish returned
// success is consumed afterwards from the surviving nodes.
TEST_F(BrokerClusterTest, ConfirmedJobsSurviveTheConnectedNodeKilledDuringPublishing) {
  PrivateBrokerCluster cluster;
  ASSERT_TRUE(cluster.ok());
  RabbitMQ rabbit(ClusterSettings(cluster), RealEnv(), log_, ClusterTimings());
  constexpr int kJobs = 200;
  std::atomic<int> attempted{0};
  std::vector<std::string> confirmed;  // written by the publisher, read after it ended
  std::jthread publisher([&] {
    for (int i = 0; i < kJobs; ++i) {
      const std::string id = "pub-" + std::to_string(i);
      if (!rabbit.SendMessage(id, Job(id))) confirmed.push_back(id);
      attempted = i + 1;
    }
  });
  ASSERT_TRUE(AwaitTrue([&] { return attempted >= kJobs / 2; }));
  const int attempted_at_kill = attempted;
  ASSERT_TRUE(cluster.Kill(0));
  publisher.join();
  // The crash happened while publishing went on.
  ASSERT_LT(attempted_at_kill, kJobs);

  RecordingHandler recorder;
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(confirmed.size()));
    ASSERT_TRUE(AwaitDepth(cluster.nodes()[1], kJobQueueName, 0));
  }
  const std::set<std::string> consumed = DistinctJobs(recorder);
  size_t lost = 0;
  for (const std::string& id : confirmed) lost += consumed.count(id) == 0 ? 1 : 0;
  std::cout << "published " << kJobs << ", confirmed " << confirmed.size() << ", failed "
            << kJobs - confirmed.size() << ", consumed " << consumed.size() << " distinct, lost "
            << lost << "\n";
  EXPECT_EQ(lost, 0u);
  EXPECT_GT(confirmed.size(), static_cast<size_t>(attempted_at_kill));
}

// Consuming: node 1 dies while the consumer works through the queue. The consumer moves to
// node 2 and every published job reaches the handler at least once; the job in flight at
// the crash may come twice.
TEST_F(BrokerClusterTest, EveryJobIsDeliveredWhenTheConnectedNodeIsKilledDuringConsumption) {
  PrivateBrokerCluster cluster;
  ASSERT_TRUE(cluster.ok());
  RabbitMQ rabbit(ClusterSettings(cluster), RealEnv(), log_, ClusterTimings());
  constexpr size_t kJobs = 100;
  for (size_t i = 0; i < kJobs; ++i) {
    const std::string id = "con-" + std::to_string(i);
    ASSERT_FALSE(rabbit.SendMessage(id, Job(id)));
  }
  // Each delivery takes a while, so the crash finds the queue half consumed.
  RecordingHandler recorder([](const std::string&, int) {
    std::this_thread::sleep_for(50ms);
    return Error();
  });
  size_t calls_at_kill = 0;
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(kJobs / 2));
    calls_at_kill = recorder.calls().size();
    ASSERT_TRUE(cluster.Kill(0));
    ASSERT_TRUE(AwaitTrue([&] { return DistinctJobs(recorder).size() == kJobs; }));
    ASSERT_TRUE(AwaitDepth(cluster.nodes()[1], kJobQueueName, 0));
  }
  const size_t calls = recorder.calls().size();
  std::cout << "published " << kJobs << ", delivered " << calls << " (" << calls - kJobs
            << " duplicates), " << calls_at_kill << " before the crash, lost "
            << kJobs - DistinctJobs(recorder).size() << "\n";
  EXPECT_LT(calls_at_kill, kJobs);
  EXPECT_EQ(DistinctJobs(recorder).size(), kJobs);
}

// Quorum delay queues: node 1 dies while every job waits in a delay queue for its second
// attempt. The delay queues dead-letter at least once, so every job comes back to the job
// queue and is delivered from the surviving nodes; none is lost.
TEST_F(BrokerClusterTest, JobsWaitingInQuorumDelayQueuesSurviveTheConnectedNodeKilled) {
  PrivateBrokerCluster cluster;
  ASSERT_TRUE(cluster.ok());
  RabbitMQTimings timings = ClusterTimings();
  timings.retry_waits[0] = 4s;  // long enough to kill the node while every job waits
  RabbitMQ rabbit(ClusterSettings(cluster), RealEnv(), log_, timings,
                  {.Retries = RetryMode::kQueue});
  constexpr size_t kJobs = 20;
  for (size_t i = 0; i < kJobs; ++i) {
    const std::string id = "delay-" + std::to_string(i);
    ASSERT_FALSE(rabbit.SendMessage(id, Job(id)));
  }
  Mutex mu;
  std::map<std::string, int> attempts;
  std::set<std::string> delivered;
  RecordingHandler recorder([&](const std::string& id, int) {
    MutexLock lock(mu);
    if (++attempts[id] == 1) return Error::New("first attempt fails");
    delivered.insert(id);
    return Error();
  });
  size_t waiting_at_kill = 0;
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(kJobs));
    waiting_at_kill = QueueDepth(cluster.nodes()[1], DelayQueueName(timings.retry_waits[0]));
    ASSERT_TRUE(cluster.Kill(0));
    ASSERT_TRUE(AwaitTrue([&] {
      MutexLock lock(mu);
      return delivered.size() == kJobs;
    }));
    ASSERT_TRUE(AwaitDepth(cluster.nodes()[1], kJobQueueName, 0));
  }
  std::cout << "[ counts   ] quorum delay queues through a node kill: jobs in " << kJobs
            << ", waiting in the delay queue at the kill " << waiting_at_kill << ", delivered "
            << delivered.size() << ", lost " << kJobs - delivered.size() << "\n";
  EXPECT_GT(waiting_at_kill, 0u);
}

}  // namespace
}  // namespace whk
