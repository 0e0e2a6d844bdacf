// The fault suite with counts of jobs in and out: a broker crashed (kill -9) and restarted on
// its data while jobs are published and while they are delivered, a plugin killed in the
// middle of a delivery, an unusable ./logs, an endpoint that never answers, and a broker
// that accepts connections and never speaks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "delivery/delivery.h"
#include "http/delivery_client.h"
#include "support/child_process.h"
#include "support/concat.h"
#include "support/http_test_server.h"
#include "support/posting_jobs.h"
#include "support/rabbitmq_test_fixture.h"
#include "support/silent_listener.h"

namespace whk {
namespace {

using namespace std::chrono_literals;
using namespace ::whk::rabbitmq_itest;
using ::whk::testing::HttpConnection;
using ::whk::testing::HttpRequest;
using ::whk::testing::LocalHttpServer;
using ::whk::testing::PrivateBrokerNode;
using ::whk::testing::SilentListener;

// A job for `endpoint`, without headers or body.
std::string JobTo(const std::string& id, const std::string& endpoint) {
  return "{\"endpoint\":\"" + endpoint +
         "\",\"headers\":null,\"expectcode\":200,\"body\":null,\"idevento\":\"" + id + "\"}";
}

// The job's id as it appears in the stored job.
std::string IdOf(const std::string& job) {
  const std::string key = "\"idevento\":\"";
  const size_t begin = job.find(key);
  if (begin == std::string::npos) return "";
  const size_t from = begin + key.size();
  return job.substr(from, job.find('"', from) - from);
}

// Takes (and acknowledges) every message of the job queue; returns how often each id came.
std::map<std::string, int> DrainJobQueue(const TestBroker& broker) {
  std::map<std::string, int> ids;
  Result<std::unique_ptr<BrokerConnection>> connection =
      DialBroker(BrokerAddress::Build(broker.user, broker.pass, broker.test_vhost_url()));
  EXPECT_TRUE(connection.ok()) << connection.error().text();
  if (!connection.ok()) return ids;
  auto channel = std::move(OpenBrokerChannel(**connection)).value();
  Result<QueueDeclaration> declared =
      channel->DeclareQueue(kJobQueueName, true, false, false, false);
  EXPECT_TRUE(declared.ok()) << declared.error().text();
  const uint32_t depth = declared.ok() ? declared->message_count : 0;
  EXPECT_TRUE(channel->Consume(kJobQueueName, "drain").ok());
  for (uint32_t i = 0; i < depth; ++i) {
    Result<Delivery> delivery = channel->NextDelivery();
    EXPECT_TRUE(delivery.ok()) << delivery.error().text();
    if (!delivery.ok()) break;
    ++ids[IdOf(delivery->body)];
    channel->Ack(delivery->delivery_tag).IgnoreError();
  }
  CloseChannel(*channel).IgnoreError();
  CloseConnection(**connection).IgnoreError();
  return ids;
}

// Counts the requests of a local endpoint by path ("/<job id>"), answering each with 200.
class CountingEndpoint {
 public:
  explicit CountingEndpoint(std::chrono::milliseconds delay = 0ms)
      : server_([this, delay](const HttpRequest& request, HttpConnection& connection) {
          std::this_thread::sleep_for(delay);
          {
            MutexLock lock(mu_);
            ++counts_[request.target.substr(1)];
          }
          connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        }) {}

  std::string Url(const std::string& id) const { return server_.Url("/" + id); }
  std::map<std::string, int> counts() const {
    MutexLock lock(mu_);
    return counts_;
  }
  int total() const {
    int sum = 0;
    for (const auto& [id, n] : counts()) sum += n;
    return sum;
  }

 private:
  mutable Mutex mu_;
  std::map<std::string, int> counts_;
  LocalHttpServer server_;
};

// A handler that delivers each job through a real HTTP client, after recording it.
MessageHandler Delivering(DeliveryClient& client, RecordingHandler* recorder = nullptr) {
  MessageHandler record = recorder ? recorder->handler() : nullptr;
  return [&client, record](const std::string& id, const Message& message) -> Error {
    if (record) IgnoreResult(record(id, message));
    return DeliverMessage(client, message);
  };
}

// Names the broker (a configuration URL on guest/guest) when this binary runs as the
// stand-in plugin process of the kill test.
constexpr char kPluginProcessVariable[] = "WHK_TEST_PLUGIN_CONSUMER";
// Set as well: the stand-in plugin holds that many deliveries in lanes.
constexpr char kPluginHeldVariable[] = "WHK_TEST_PLUGIN_HELD";

// With kPluginProcessVariable set, the binary runs no tests: once every static object is
// ready, it consumes jobs from that broker and delivers them, like the plugin, until killed.
// (A forked copy of the test process cannot do this: the resolver's helper threads do not
// survive a fork.)
class PluginProcessMode : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* url = std::getenv(kPluginProcessVariable);
    if (url == nullptr) return;
    RabbitMQTimings timings;
    timings.cycle_wait = 50ms;
    DeliveryOptions delivery;
    if (const char* held = std::getenv(kPluginHeldVariable)) {
      delivery.HeldDeliveries = std::atoi(held);
    }
    RabbitMQ consumer(RabbitMQSettings{"guest", "guest", url}, RealEnv(),
                      std::make_shared<const DayLog>(RealEnv()), timings, delivery);
    DeliveryClient client;
    consumer.ReceiveJobs(*::whk::testing::PostingJobs(Delivering(client), consumer.log()));
  }
};
[[maybe_unused]] ::testing::Environment* const kPluginProcessMode =
    ::testing::AddGlobalTestEnvironment(new PluginProcessMode);

// Broker waits short enough for a crashed node to show within a couple of seconds.
RabbitMQTimings CrashTimings() {
  RabbitMQTimings timings;
  timings.cycle_wait = 50ms;
  timings.retry_waits = {100ms, 150ms, 200ms, 250ms};
  timings.dial.connect_timeout = 2s;
  timings.dial.handshake_timeout = 2s;
  timings.dial.call_timeout = 2s;
  return timings;
}

// A node of the suite's own, crashed and restarted by the tests.
class BrokerCrashTest : public RabbitMQTest {
 protected:
  static void SetUpTestSuite() { node_ = new PrivateBrokerNode(); }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    RabbitMQTest::SetUp();
    ASSERT_TRUE(node_->ok());
    FreshJobQueue();
  }
  void FreshJobQueue() {
    DeleteJobQueue(node());
    // The job queue exists well before the crash, as it does in production. A queue declared
    // moments before a kill -9 may still have its record only in the broker's memory; the
    // restarted broker then has no such queue and every message in it is gone with it (seen
    // under load). So the queue is declared now and the broker's table log written out.
    auto connection = Dial(node());
    ASSERT_NE(connection, nullptr);
    auto channel = OpenBrokerChannel(*connection);
    ASSERT_TRUE(channel.ok());
    ASSERT_TRUE(DeclareJobQueue(**channel).ok());
    CloseChannel(**channel).IgnoreError();
    CloseConnection(*connection).IgnoreError();
    std::string output;
    ASSERT_EQ(::whk::testing::RabbitmqCtl(node(), "eval 'mnesia:dump_log().'", &output), 0)
        << output;
  }
  const TestBroker& node() const { return node_->broker(); }
  // Over the node's TLS listener when `tls`, else plain.
  void PublishThroughAKill(PublisherMode mode, bool tls = false);
  void DrainThroughAKill(DeliveryOptions delivery);

  static PrivateBrokerNode* node_;
};
PrivateBrokerNode* BrokerCrashTest::node_ = nullptr;

// Every job whose publish returned success survives a kill -9 of the broker; the publishes
// during the outage fail with the dial or publish texts, and the later ones succeed again.
// Both publishers: the default one (a connection per job) and the shared one.
TEST_F(BrokerCrashTest, EveryConfirmedJobSurvivesAKilledBroker) {
  for (const PublisherMode mode : {PublisherMode::kPerJob, PublisherMode::kShared}) {
    SCOPED_TRACE(mode == PublisherMode::kShared ? "shared" : "per-job");
    FreshJobQueue();
    PublishThroughAKill(mode);
  }
}

// The same over TLS: a kill under a TLS session loses nothing either.
TEST_F(BrokerCrashTest, EveryConfirmedJobSurvivesAKilledBrokerOverTls) {
  for (const PublisherMode mode : {PublisherMode::kPerJob, PublisherMode::kShared}) {
    SCOPED_TRACE(mode == PublisherMode::kShared ? "shared" : "per-job");
    FreshJobQueue();
    PublishThroughAKill(mode, /*tls=*/true);
  }
}

void BrokerCrashTest::PublishThroughAKill(PublisherMode mode, bool tls) {
  RabbitMQSettings settings = tls ? TlsSettings(node()) : Settings(node());
  settings.Publisher = mode;
  RabbitMQ rabbit(settings, RealEnv(), log_, CrashTimings());
  const std::string hostport = tls ? node().tls_hostport : node().hostport;
  const size_t dial_errors_before =
      Count(Errors(), "Failed to dial rabbitmq: connect tcp " + hostport + ": connection refused");
  Mutex mu;
  std::vector<std::string> confirmed;
  std::vector<std::string> failed_ids;
  std::vector<std::string> failures;
  auto confirmed_count = [&] {
    MutexLock lock(mu);
    return confirmed.size();
  };
  auto failure_count = [&] {
    MutexLock lock(mu);
    return failures.size();
  };
  {
    std::jthread publisher([&](std::stop_token stop) {
      for (int i = 0; !stop.stop_requested(); ++i) {
        const std::string id = ::whk::testing::Concat({"p", std::to_string(i)});
        const Error error = rabbit.SendMessage(id, Job(id));
        MutexLock lock(mu);
        if (error) {
          failed_ids.push_back(id);
          failures.push_back(error.text());
        } else {
          confirmed.push_back(id);
        }
        if (error) std::this_thread::sleep_for(50ms);  // a refused dial returns at once
      }
    });
    ASSERT_TRUE(Eventually([&] { return confirmed_count() >= 30; }));
    ASSERT_TRUE(node_->Kill());
    ASSERT_TRUE(Eventually([&] { return failure_count() >= 3; }));
    ASSERT_TRUE(node_->Restart());
    const size_t before_restart = confirmed_count();
    ASSERT_TRUE(Eventually([&] { return confirmed_count() >= before_restart + 10; }));
  }
  const ::whk::testing::QueueCounts held =
      ::whk::testing::ReadQueueCounts(node(), std::string(kJobQueueName));
  const std::map<std::string, int> on_queue = DrainJobQueue(node());
  size_t lost = 0, duplicates = 0, failed_but_queued = 0;
  for (const std::string& id : confirmed) lost += on_queue.count(id) == 0 ? 1 : 0;
  for (const auto& [id, n] : on_queue) duplicates += static_cast<size_t>(n - 1);
  for (const std::string& id : failed_ids) failed_but_queued += on_queue.count(id);
  EXPECT_EQ(lost, 0u);
  // The per-job publisher never retries; the shared one tries a job once more on a fresh
  // connection when its kept connection died, so the broker may hold that job twice.
  if (mode == PublisherMode::kPerJob) {
    EXPECT_EQ(duplicates, 0u);
  }
  size_t dial_failures = 0;
  for (const std::string& text : failures) {
    const bool dial = text.starts_with("Failed to dial rabbitmq: ");
    dial_failures += dial ? 1 : 0;
    EXPECT_TRUE(dial || text.starts_with("Failed to publish message rabbitmq: ") ||
                text.starts_with("Failed to open channel rabbitmq: ") ||
                text.starts_with("Failed to declare queue rabbitmq: "))
        << text;
  }
  EXPECT_GE(dial_failures, 1u);
  EXPECT_EQ(
      Count(Errors(), "Failed to dial rabbitmq: connect tcp " + hostport + ": connection refused") -
          dial_errors_before,
      dial_failures - static_cast<size_t>(std::count_if(
                          failures.begin(), failures.end(), [&](const std::string& text) {
                            return text.starts_with("Failed to dial rabbitmq: ") &&
                                   text.find("connection refused") == std::string::npos;
                          })));
  std::printf(
      "[ counts   ] publish through kill -9 (%s%s): jobs in %zu (confirmed), failed %zu, ready %d, "
      "unacknowledged %d, dead 0, lost %zu, duplicates %zu, failed but queued %zu\n",
      mode == PublisherMode::kShared ? "shared" : "per-job", tls ? ", tls" : "", confirmed.size(),
      failures.size(), held.ready, held.unacked, lost, duplicates, failed_but_queued);
}

// Jobs being delivered when the broker is killed: after the restart every job reached its
// endpoint at least once (acknowledgements of the last moments may be lost: duplicates).
// One worker, several, and several with deliveries held in lanes.
TEST_F(BrokerCrashTest, EveryJobIsDeliveredAfterABrokerKilledDuringDelivery) {
  const DeliveryOptions modes[] = {
      {.Workers = 1}, {.Workers = 4}, {.Workers = 4, .HeldDeliveries = 16}};
  for (const DeliveryOptions& delivery : modes) {
    SCOPED_TRACE("workers " + std::to_string(delivery.Workers) + ", held " +
                 std::to_string(delivery.HeldDeliveries));
    FreshJobQueue();
    DrainThroughAKill(delivery);
  }
}

void BrokerCrashTest::DrainThroughAKill(DeliveryOptions delivery) {
  constexpr int kJobs = 40;
  const int workers = delivery.Workers;
  CountingEndpoint endpoint(30ms);
  RabbitMQ rabbit(Settings(node()), RealEnv(), log_, CrashTimings(), delivery);
  for (int i = 0; i < kJobs; ++i) {
    const std::string id = ::whk::testing::Concat({"d", std::to_string(i)});
    ASSERT_FALSE(rabbit.SendMessage(id, JobTo(id, endpoint.Url(id))));
  }
  DeliveryClient client;
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(Delivering(client), rabbit.log()), stop);
    });
    ASSERT_TRUE(Eventually([&] { return endpoint.total() >= 10; }));
    ASSERT_TRUE(node_->Kill());
    ASSERT_LT(endpoint.counts().size(), static_cast<size_t>(kJobs));  // killed mid-stream
    ASSERT_TRUE(node_->Restart());
    ASSERT_TRUE(Eventually([&] { return endpoint.counts().size() == static_cast<size_t>(kJobs); }));
    ASSERT_TRUE(AwaitDepth(node(), kJobQueueName, 0));
    // Every job ended is acknowledged while the consumer still runs.
    ASSERT_TRUE(Eventually([&] {
      return ::whk::testing::ReadQueueCounts(node(), std::string(kJobQueueName)) ==
             ::whk::testing::QueueCounts{0, 0};
    }));
  }
  const std::map<std::string, int> counts = endpoint.counts();
  int lost = 0;
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_GE(counts.count(::whk::testing::Concat({"d", std::to_string(i)})), 1u) << i;
    lost += counts.count(::whk::testing::Concat({"d", std::to_string(i)})) == 0 ? 1 : 0;
  }
  std::printf(
      "[ counts   ] delivery through kill -9 (workers %d, held %d): jobs in %d, delivered %zu, "
      "ready 0, unacknowledged 0, dead 0, lost %d, requests %d, duplicates %d\n",
      workers, delivery.HeldDeliveries, kJobs, counts.size(), lost, endpoint.total(),
      endpoint.total() - static_cast<int>(counts.size()));
}

// Captures what the process writes to standard output (descriptor 1) in its lifetime.
class StdoutCapture {
 public:
  StdoutCapture() { ::testing::internal::CaptureStdout(); }
  std::string Take() { return ::testing::internal::GetCapturedStdout(); }
};

// Lines of `text` that start with `prefix`.
std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

class FaultSuiteTest : public RabbitMQTest {
 protected:
  void PluginKilledMidDelivery(const std::string& held);
  // Publishes two jobs (one failing once) and delivers them; returns what went to stdout.
  std::string PublishAndDeliver() {
    const TestBroker& broker = *broker_;
    CountingEndpoint endpoint;
    const RabbitMQSettings settings = Settings(broker);
    const RabbitMQTimings timings = FastTimings();
    RabbitMQ rabbit(settings, RealEnv(), log_, timings);
    DeliveryClient client;
    RecordingHandler recorder;
    MessageHandler deliver = Delivering(client, &recorder);
    bool failed_once = false;  // only the consumer thread touches it
    MessageHandler handler = [&](const std::string& id, const Message& message) -> Error {
      if (id == "twice" && !failed_once) {
        failed_once = true;
        IgnoreResult(deliver(id, message));
        return Error::New("first attempt refused");
      }
      return deliver(id, message);
    };
    StdoutCapture capture;
    EXPECT_FALSE(rabbit.SendMessage("once", JobTo("once", endpoint.Url("once"))));
    EXPECT_FALSE(rabbit.SendMessage("twice", JobTo("twice", endpoint.Url("twice"))));
    {
      std::jthread consumer([&](std::stop_token stop) {
        rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(handler, rabbit.log()), stop);
      });
      EXPECT_TRUE(recorder.WaitForCalls(3));
      EXPECT_TRUE(Eventually([&] { return QueueDepth(broker, kJobQueueName) == 0; }));
    }
    const std::map<std::string, int> counts = endpoint.counts();
    EXPECT_EQ(counts, (std::map<std::string, int>{{"once", 1}, {"twice", 2}}));
    return capture.Take();
  }
};

// A plugin process killed while a delivery is in flight: the broker hands the job out
// again, and the next consumer delivers it (at least once); the job behind it once.
TEST_F(FaultSuiteTest, JobInFlightWhenThePluginIsKilledIsDeliveredAgain) {
  // Without lanes, and with the deliveries held in lanes (the job behind waits in its lane).
  for (const char* held : {"", "8"}) {
    SCOPED_TRACE(held);
    PluginKilledMidDelivery(held);
    ASSERT_FALSE(::whk::testing::DeleteTestQueues(*broker_, TestQueues()));
    std::filesystem::remove_all(dir_.path() + "/logs");
    log_->PrepareDirectory();
  }
}

void FaultSuiteTest::PluginKilledMidDelivery(const std::string& held) {
  std::atomic<int> first_requests{0};
  Mutex mu;
  std::map<std::string, int> counts;
  std::string in_flight_job;  // the job of the first request
  // The first request never gets an answer: the consumer holding it is killed meanwhile. With
  // lanes, either job may be the first (the two endpoints are two lanes).
  LocalHttpServer server([&](const HttpRequest& request, HttpConnection& connection) {
    {
      MutexLock lock(mu);
      if (counts.empty()) in_flight_job = request.target.substr(1);
      ++counts[request.target.substr(1)];
    }
    if (first_requests.fetch_add(1) == 0) {
      connection.WaitUntilClosed();
      return;
    }
    connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  const RabbitMQTimings timings = FastTimings();
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, timings);
  ASSERT_FALSE(rabbit.SendMessage("inflight", JobTo("inflight", server.Url("/inflight"))));
  ASSERT_FALSE(rabbit.SendMessage("behind", JobTo("behind", server.Url("/behind"))));

  // The plugin: this test binary started again as a consumer (PluginProcessMode), killed
  // with SIGKILL while its delivery waits for the endpoint.
  ::setenv(kPluginProcessVariable, broker_->test_vhost_url().c_str(), 1);
  if (!held.empty()) ::setenv(kPluginHeldVariable, held.c_str(), 1);
  auto plugin = std::make_unique<::whk::testing::ChildProcess>(
      std::vector<std::string>{"/proc/self/exe"}, dir_.path() + "/plugin.out");
  ::unsetenv(kPluginProcessVariable);
  ::unsetenv(kPluginHeldVariable);
  ASSERT_TRUE(plugin->started());
  const bool in_flight = Eventually([&] { return first_requests.load() >= 1; });
  ::kill(plugin->pid(), SIGKILL);
  plugin.reset();  // reaped
  ASSERT_TRUE(in_flight);

  DeliveryClient client;
  RecordingHandler recorder;
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(
          *::whk::testing::PostingJobs(Delivering(client, &recorder), rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(2));
    ASSERT_TRUE(AwaitDepth(*broker_, kJobQueueName, 0));
  }
  EXPECT_EQ(::whk::testing::ReadQueueCounts(*broker_, std::string(kJobQueueName)),
            (::whk::testing::QueueCounts{0, 0}));
  MutexLock lock(mu);
  if (held.empty()) {
    EXPECT_EQ(in_flight_job, "inflight");
  }
  const std::string behind = in_flight_job == "inflight" ? "behind" : "inflight";
  EXPECT_EQ(counts[in_flight_job], 2);
  EXPECT_EQ(counts[behind], 1);
  EXPECT_EQ(Count(Info(), "Recibir MSG: Evento inflight Enviado correctamente"), 1u);
  EXPECT_EQ(Count(Info(), "Recibir MSG: Evento behind Enviado correctamente"), 1u);
  std::printf(
      "[ counts   ] plugin killed mid-delivery (held %s): published 2, distinct delivered %zu, "
      "requests %d, duplicates 1 (the job in flight)\n",
      held.empty() ? "-" : held.c_str(), counts.size(), counts["inflight"] + counts["behind"]);
}

// ./logs is not a directory (here a regular file; a missing or read-only directory fails the
// same way): every entry is lost and its "==slog==" line goes to standard output instead;
// publishing and delivery work as before.
TEST_F(FaultSuiteTest, UnopenableLogsDirectoryMovesEachEntryToStandardOutput) {
  std::filesystem::remove_all("logs");
  std::ofstream("logs") << "not a directory";
  const std::string out = PublishAndDeliver();
  const std::vector<std::string> lines =
      LinesStarting(out, "==slog== Error al abrir archivo de log open ./logs/");
  size_t info = 0, error = 0;
  for (const std::string& line : lines) {
    info += line.ends_with(".rabbitmq.info.log: not a directory") ? 1 : 0;
    error += line.ends_with(".rabbitmq.error.log: not a directory") ? 1 : 0;
  }
  // Info: 2 x "Enviando un mensaje", 2 x "Mensaje publicado", "Recibiendo mensajes" (at
  // least one cycle), 2 x "Enviando evento", 2 x "Enviado correctamente". Error: attempt 1.
  EXPECT_GE(info, 9u) << out;
  EXPECT_EQ(error, 1u) << out;
  EXPECT_EQ(info + error, lines.size());
}

// Mounts a tiny tmpfs over a directory and fills it; unmounts on destruction.
class FullFilesystem {
 public:
  explicit FullFilesystem(std::string path) : path_(std::move(path)) {
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=16k") != 0) return;
    mounted_ = true;
    std::ofstream filler(path_ + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
      filler.flush();
    }
  }
  ~FullFilesystem() {
    if (mounted_) IgnoreResult(::umount2(path_.c_str(), MNT_DETACH));
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// ./logs on a full filesystem: the day files open but no entry can be written; entries are
// dropped with no line anywhere, and publishing and delivery work as before.
TEST_F(FaultSuiteTest, FullLogsFilesystemDropsEntriesAndDeliveryGoesOn) {
  FullFilesystem full(dir_.path() + "/logs");
  if (!full.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  const std::string out = PublishAndDeliver();
  EXPECT_TRUE(LinesStarting(out, "==slog==").empty()) << out;
  EXPECT_TRUE(Info().empty());
  EXPECT_TRUE(Errors().empty());
}

// An endpoint that accepts the request and never answers: each attempt fails at the
// delivery limit (here 300 ms), the job goes through its five attempts and is discarded,
// and the other jobs flow meanwhile on the second worker.
TEST_F(FaultSuiteTest, EndpointThatNeverAnswersFailsEachAttemptAtTheLimit) {
  LocalHttpServer silent(
      [](const HttpRequest&, HttpConnection& connection) { connection.WaitUntilClosed(); });
  CountingEndpoint endpoint;
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, FastTimings(), {.Workers = 2});
  ASSERT_FALSE(rabbit.SendMessage("stall", JobTo("stall", silent.Url("/stall"))));
  constexpr int kOthers = 5;
  for (int i = 0; i < kOthers; ++i) {
    const std::string id = ::whk::testing::Concat({"o", std::to_string(i)});
    ASSERT_FALSE(rabbit.SendMessage(id, JobTo(id, endpoint.Url(id))));
  }
  DeliveryClientOptions options;
  options.limits.timeout = 300ms;
  DeliveryClient client(options);
  RecordingHandler recorder;
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(
          *::whk::testing::PostingJobs(Delivering(client, &recorder), rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(kDeliveryAttempts + kOthers));
    ASSERT_TRUE(AwaitDepth(*broker_, kJobQueueName, 0));
  }
  // The reason names the elapsed time, so only its frame is compared.
  const std::vector<std::string> errors = Errors();
  ASSERT_EQ(errors.size(), static_cast<size_t>(kDeliveryAttempts + 1));
  for (int n = 1; n <= kDeliveryAttempts; ++n) {
    const std::string& text = errors[static_cast<size_t>(n - 1)];
    const std::string prefix = "Failed to do webhook: event: stall Attempt " + std::to_string(n) +
                               ": Failed to do request: Post \"" + silent.Url("/stall") + "\": ";
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_TRUE(text.ends_with(" (Client.Timeout exceeded while awaiting headers)")) << text;
  }
  EXPECT_EQ(errors.back(), "Discarted event: stall");
  EXPECT_EQ(silent.Requests().size(), static_cast<size_t>(kDeliveryAttempts));
  const std::map<std::string, int> counts = endpoint.counts();
  EXPECT_EQ(counts.size(), static_cast<size_t>(kOthers));
  for (const auto& [id, n] : counts) EXPECT_EQ(n, 1) << id;
  // The others were delivered before the stalled job's schedule ended.
  const auto calls = recorder.calls();
  size_t last_other = 0, last_stall = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    (calls[i].id == "stall" ? last_stall : last_other) = i;
  }
  EXPECT_LT(last_other, last_stall);
}

// A broker that accepts the TCP connection and never says a word: publishing and the
// consumer's cycle both fail once the handshake limit (here 300 ms) passes, with the
// network timeout text; with a node list the next node is used.
TEST_F(FaultSuiteTest, SilentBrokerFailsTheDialAtItsLimit) {
  SilentListener listener;
  RabbitMQSettings settings = Settings(*broker_);
  settings.URL = listener.hostport() + "/whk-tests";
  RabbitMQTimings timings = FastTimings();
  timings.dial.handshake_timeout = 300ms;
  RabbitMQ rabbit(settings, RealEnv(), log_, timings);
  const std::string expected = "Failed to dial rabbitmq: Exception (501) Reason: \"i/o timeout\"";
  EXPECT_EQ(rabbit.SendMessage("s", Job("s")).text(), expected);
  RecordingHandler recorder;
  rabbit.RunJobCycle(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()));
  EXPECT_TRUE(recorder.calls().empty());
  EXPECT_EQ(Errors(), (std::vector<std::string>{expected, expected}));

  settings.Nodes = {listener.hostport(), broker_->hostport};
  RabbitMQ failover(settings, RealEnv(), log_, timings);
  EXPECT_FALSE(failover.SendMessage("s", Job("s")));
  EXPECT_EQ(JobQueueDepth(*broker_), 1u);
}

}  // namespace
}  // namespace whk
