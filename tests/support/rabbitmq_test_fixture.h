// Shared by the RabbitMQ integration tests of src/webhooks: a fixture on the node's test
// virtual host with day-file logs in a temporary directory, a recording handler and short timings.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/mutex.h"
#include "delivery/day_log.h"
#include "delivery/message.h"
#include "jobqueue/broker_nodes.h"
#include "jobqueue/queue_names.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"
#include "support/eventually.h"
#include "support/manual_env.h"
#include "support/posting_jobs.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"
#include "support/test_broker.h"
#include "support/test_job_queue.h"
#include "webhooks/rabbitmq.h"

namespace whk::rabbitmq_itest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::whk::testing::ManualEnv;
using ::whk::testing::TestBroker;

// Upper bound for waiting on something the consumer is expected to do soon; hitting it is
// a failure, never a measurement.
constexpr auto kPatience = 60s;

// Polls `done` every 20 ms until it holds; false after kPatience.
template <typename Done>
bool Eventually(Done done) {
  return ::whk::testing::Eventually(done, kPatience);
}

inline std::string Job(const std::string& id) {
  return "{\"endpoint\":\"http://127.0.0.1:9/\",\"headers\":null,\"expectcode\":200,"
         "\"body\":null,\"idevento\":\"" +
         id + "\"}";
}

// A port on 127.0.0.1 that refuses connections: privileged, and nothing here listens on it.
inline int RefusedPort() { return 1; }

// Records handler calls and lets a test script the handler's answers.
class RecordingHandler {
 public:
  using Script = std::function<Error(const std::string& id, int call)>;
  explicit RecordingHandler(Script script = nullptr) : script_(std::move(script)) {}

  MessageHandler handler() {
    return [this](const std::string& id, const Message& message) {
      int call;
      {
        MutexLock lock(mu_);
        calls_.push_back(Call{id, message.IDEvento, Clock::now()});
        call = static_cast<int>(calls_.size());
      }
      cv_.NotifyAll();
      return script_ ? script_(id, call) : Error();
    };
  }

  struct Call {
    std::string id;
    std::string message_id;
    Clock::time_point at;
  };

  // Waits until at least `n` calls were made; false after kPatience.
  bool WaitForCalls(size_t n) {
    MutexLock lock(mu_);
    return cv_.WaitFor(mu_, kPatience, [&] { return calls_.size() >= n; });
  }

  std::vector<Call> calls() {
    MutexLock lock(mu_);
    return calls_;
  }

 private:
  Script script_;
  Mutex mu_;
  CondVar cv_;
  std::vector<Call> calls_;
};

class RabbitMQTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = ::whk::testing::FindTestBroker();
    ASSERT_NE(broker_, nullptr)
        << "WEBHOOKS_TEST_AMQP_URL is not set; start a node first: "
           "eval \"$(scripts/rabbitmq-node.sh start)\" (scripts/test.sh does this)";
    lock_ = std::make_unique<::whk::testing::BrokerQueueLock>(*broker_);
    chdir_ = std::make_unique<::whk::testing::ScopedChdir>(dir_.path());
    log_->PrepareDirectory();
    const Error deleted = ::whk::testing::DeleteTestQueues(*broker_, TestQueues());
    ASSERT_FALSE(deleted) << deleted.text();
  }

  void TearDown() override {
    chdir_.reset();
    // A job requeued when the test's consumer stopped, or a delay queue declared with other
    // arguments (a quorum test's, a classic one), must not reach the next holder.
    if (broker_ != nullptr) ::whk::testing::DeleteTestQueues(*broker_, TestQueues()).IgnoreError();
    lock_.reset();
  }

  static RabbitMQSettings Settings(const TestBroker& broker) {
    return RabbitMQSettings{broker.user, broker.pass, broker.test_vhost_url()};
  }

  // The same over the node's TLS listener, verified against its CA, with its client
  // certificate.
  static RabbitMQSettings TlsSettings(const TestBroker& broker) {
    RabbitMQSettings settings{broker.user, broker.pass, broker.tls_hostport + "/whk-tests"};
    settings.Tls.Enabled = true;
    settings.Tls.CaFile = broker.tls_file("ca.pem");
    settings.Tls.CertFile = broker.tls_file("client.pem");
    settings.Tls.KeyFile = broker.tls_file("client.key");
    return settings;
  }

  // Short waits for tests: cycles 50 ms apart, retries 100, 150, 200, 250 ms apart.
  static RabbitMQTimings FastTimings() {
    RabbitMQTimings timings;
    timings.cycle_wait = 50ms;
    timings.retry_waits = {100ms, 150ms, 200ms, 250ms};
    return timings;
  }

  static std::unique_ptr<BrokerConnection> Dial(const TestBroker& broker) {
    Result<std::unique_ptr<BrokerConnection>> connection =
        DialBroker(BrokerAddress::Build(broker.user, broker.pass, broker.test_vhost_url()));
    EXPECT_TRUE(connection.ok()) << connection.error().text();
    return connection.ok() ? std::move(connection).value() : nullptr;
  }

  static void DeleteJobQueue(const TestBroker& broker) {
    const Error deleted = ::whk::testing::DeleteTestJobQueue(broker);
    ASSERT_FALSE(deleted) << deleted.text();
  }

  // The queues every test starts and ends without: the job queue and the delay queues of
  // FastTimings().
  static std::vector<std::string> TestQueues() {
    std::vector<std::string> queues{std::string(kJobQueueName)};
    for (const auto wait : FastTimings().retry_waits) queues.push_back(DelayQueueName(wait));
    for (const auto wait : kRetryWaits) queues.push_back(DelayQueueName(wait));
    queues.emplace_back(kDeadQueueName);
    return queues;
  }

  // Messages waiting in the job queue.
  static uint32_t JobQueueDepth(const TestBroker& broker) {
    auto connection = Dial(broker);
    auto channel = std::move(OpenBrokerChannel(*connection)).value();
    Result<QueueDeclaration> declared =
        channel->DeclareQueue(kJobQueueName, false, true, false, false);
    EXPECT_TRUE(declared.ok()) << declared.error().text();
    CloseChannel(*channel).IgnoreError();
    CloseConnection(*connection).IgnoreError();
    return declared.ok() ? declared->message_count : 0;
  }

  // Messages waiting in any queue (0 when it does not exist), by a passive declaration.
  static uint32_t QueueDepth(const TestBroker& broker, std::string_view queue) {
    auto connection = Dial(broker);
    auto channel = std::move(OpenBrokerChannel(*connection)).value();
    Result<QueueDeclaration> declared =
        channel->DeclareQueue(queue, /*passive=*/true, false, false, false);
    CloseChannel(*channel).IgnoreError();
    CloseConnection(*connection).IgnoreError();
    return declared.ok() ? declared->message_count : 0;
  }

  // Takes (and acknowledges) the first message of `queue`.
  static Result<Delivery> TakeOne(const TestBroker& broker, std::string_view queue) {
    auto connection = Dial(broker);
    auto channel = std::move(OpenBrokerChannel(*connection)).value();
    Result<std::string> tag = channel->Consume(queue, "taker");
    if (!tag.ok()) return tag.error();
    Result<Delivery> delivery = channel->NextDelivery();
    if (delivery.ok()) channel->Ack(delivery->delivery_tag).IgnoreError();
    CloseChannel(*channel).IgnoreError();
    CloseConnection(*connection).IgnoreError();
    return delivery;
  }

  static void DeleteQueue(const TestBroker& broker, std::string_view queue) {
    ::whk::testing::DeleteTestQueues(broker, {std::string(queue)}).IgnoreError();
  }

  // Waits until `queue` holds `depth` messages; false after kPatience.
  static bool AwaitDepth(const TestBroker& broker, std::string_view queue, uint32_t depth) {
    const auto until = Clock::now() + kPatience;
    while (QueueDepth(broker, queue) != depth) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The entries of today's info or error file without their timestamps.
  std::vector<std::string> LogEntries(const std::string& kind) const {
    std::vector<std::string> entries;
    for (const auto& file : std::filesystem::directory_iterator(dir_.path() + "/logs")) {
      const std::string name = file.path().filename().string();
      if (name.size() < kind.size() + 13 ||
          name.compare(name.size() - kind.size() - 4, kind.size() + 4, kind + ".log") != 0) {
        continue;
      }
      std::ifstream in(file.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      std::string content = text.str();
      size_t start = 0;
      for (size_t end; (end = content.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string entry = content.substr(start, end - start);
        entries.push_back(entry.substr(entry.find(' ') + 1));
      }
    }
    return entries;
  }
  std::vector<std::string> Info() const { return LogEntries("rabbitmq.info"); }
  std::vector<std::string> Errors() const { return LogEntries("rabbitmq.error"); }

  static size_t Count(const std::vector<std::string>& entries, const std::string& entry) {
    return static_cast<size_t>(std::count(entries.begin(), entries.end(), entry));
  }

  const TestBroker* broker_ = nullptr;
  // Day files under ./logs of the test's directory, with the real clock.
  const std::shared_ptr<const DayLog> log_ = std::make_shared<const DayLog>(RealEnv());
  ::whk::testing::TempDir dir_;
  std::unique_ptr<::whk::testing::BrokerQueueLock> lock_;
  std::unique_ptr<::whk::testing::ScopedChdir> chdir_;
};

}  // namespace whk::rabbitmq_itest
