// The publisher and the consumer when the broker misbehaves: confirms that do not come or are
// refused, memory alarms, short acknowledgement timeouts, delay-queue retries, dead letters,
// node lists and quorum queues.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "jobqueue/broker_nodes.h"
#include "jobqueue/job_moves.h"
#include "jobqueue/queue_names.h"
#include "jobqueue/retry_schedule.h"
#include "queue/field_table.h"
#include "support/posting_jobs.h"
#include "support/rabbitmq_test_fixture.h"

namespace whk {
namespace {

using namespace std::chrono_literals;
using namespace ::whk::rabbitmq_itest;
using ::whk::testing::RabbitmqCtl;

class BrokerFaultsTest : public RabbitMQTest {
 protected:
  void TearDown() override {
    for (const std::string& queue : extra_queues_) DeleteQueue(*broker_, queue);
    RabbitMQTest::TearDown();
  }
  // Deleted at the end of the test.
  void ForgetQueue(std::string queue) { extra_queues_.push_back(std::move(queue)); }

  // Runs the consumer until `done` holds (or kPatience passes), then stops it.
  void Consume(RabbitMQ& rabbit, RecordingHandler& recorder, size_t calls,
               const TestBroker& broker) {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(calls));
    ASSERT_TRUE(AwaitDepth(broker, kJobQueueName, 0));
  }

  std::vector<std::string> extra_queues_;
};

// Forwards one client connection to the broker until the client sends bytes containing
// `marker`: then it drops those bytes and both connections, so the broker never answers
// (the connection is lost before the confirm).
class CuttingProxy {
 public:
  CuttingProxy(const std::string& broker_hostport, std::string marker)
      : marker_(std::move(marker)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    sockaddr_in upstream{};
    upstream.sin_family = AF_INET;
    upstream.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    upstream.sin_port = htons(
        static_cast<uint16_t>(std::stoi(broker_hostport.substr(broker_hostport.rfind(':') + 1))));
    thread_ = std::jthread([this, upstream] { Run(upstream); });
  }
  ~CuttingProxy() {
    IgnoreResult(::shutdown(listener_.get(), SHUT_RDWR));  // ends a pending accept
    thread_.join();
  }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }
  bool cut() const { return cut_; }

 private:
  void Run(sockaddr_in upstream) {
    const UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    const UniqueFd broker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(broker.get(), reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) !=
        0) {
      return;
    }
    char buffer[65536];
    for (bool open = true; open;) {
      pollfd fds[2] = {{client.get(), POLLIN, 0}, {broker.get(), POLLIN, 0}};
      if (::poll(fds, 2, 10000) <= 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          open = false;
        } else if (i == 0 && std::string_view(buffer, n).find(marker_) != std::string::npos) {
          cut_ = true;  // dropped, and both connections close
          open = false;
        } else if (::write(fds[1 - i].fd, buffer, n) != n) {
          open = false;
        }
      }
    }
  }

  const std::string marker_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> cut_{false};
  std::jthread thread_;
};

// The connection breaks after the job was sent and before the broker confirmed it: the
// call fails with the publish step's text and does not claim publication.
TEST_F(BrokerFaultsTest, ConnectionLostBeforeTheConfirmFailsThePublish) {
  CuttingProxy proxy(broker_->hostport, "cut-here");
  RabbitMQSettings settings = Settings(*broker_);
  settings.URL = proxy.hostport() + "/whk-tests";
  RabbitMQ rabbit(settings, RealEnv(), log_, FastTimings());
  const Error error = rabbit.SendMessage("x", Job("cut-here"));
  EXPECT_TRUE(proxy.cut());
  const std::string prefix = "Failed to publish message rabbitmq: Exception (501) Reason: ";
  EXPECT_EQ(error.text().substr(0, prefix.size()), prefix) << error.text();
  EXPECT_EQ(Errors(), std::vector<std::string>{error.text()});
  EXPECT_EQ(Info(), std::vector<std::string>{"Enviar MSG: Enviando un mensaje a la cola x"});
}

// A node of its own: memory alarms must not disturb other tests, and its acknowledgement
// timeout is 3 s, enforced within a second.
class PrivateNodeFaultsTest : public BrokerFaultsTest {
 protected:
  static void SetUpTestSuite() {
    node_ = new ::whk::testing::PrivateBrokerNode("consumer_timeout = 3000",
                                                  "{channel_tick_interval, 500}");
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    BrokerFaultsTest::SetUp();
    ASSERT_TRUE(node_->ok());
    DeleteJobQueue(node_->broker());
  }
  const TestBroker& node() const { return node_->broker(); }

  static ::whk::testing::PrivateBrokerNode* node_;
};
::whk::testing::PrivateBrokerNode* PrivateNodeFaultsTest::node_ = nullptr;

// Under a memory alarm the broker blocks a publishing connection and never confirms: the
// call fails once its bound passes, naming the block, and does not claim publication.
TEST_F(PrivateNodeFaultsTest, MemoryAlarmFailsThePublishWithinItsBound) {
  std::string output;
  ASSERT_EQ(RabbitmqCtl(node(), "set_vm_memory_high_watermark 0.0001", &output), 0) << output;
  RabbitMQTimings timings = FastTimings();
  timings.dial.call_timeout = 1s;
  RabbitMQ rabbit(Settings(node()), RealEnv(), log_, timings);
  const Error blocked = rabbit.SendMessage("m1", Job("m1"));
  EXPECT_EQ(blocked.text(),
            "Failed to publish message rabbitmq: no confirm from the broker within 1s: the broker "
            "blocked the connection: low on memory");

  ASSERT_EQ(RabbitmqCtl(node(), "set_vm_memory_high_watermark 0.4", &output), 0) << output;
  EXPECT_FALSE(rabbit.SendMessage("m3", Job("m3")));
  EXPECT_EQ(Count(Info(), "Enviar MSG: Mensaje publicado m1"), 0u);
  EXPECT_EQ(Count(Info(), "Enviar MSG: Mensaje publicado m3"), 1u);
  EXPECT_EQ(Errors().size(), 1u);
}

// The shared publisher under a memory alarm: a call on the kept connection fails once the
// call's one bound has passed; the try on a fresh connection that a dead kept connection earns
// does not start a second wait of the same length.
TEST_F(PrivateNodeFaultsTest, SharedPublisherUnderAMemoryAlarmWaitsOneBoundPerCall) {
  RabbitMQTimings timings = FastTimings();
  timings.dial.call_timeout = 1s;
  RabbitMQSettings settings = Settings(node());
  settings.Publisher = PublisherMode::kShared;
  RabbitMQ rabbit(settings, RealEnv(), log_, timings);
  ASSERT_FALSE(rabbit.SendMessage("before", Job("before")));  // the kept connection is up
  std::string output;
  ASSERT_EQ(RabbitmqCtl(node(), "set_vm_memory_high_watermark 0.0001", &output), 0) << output;
  const auto start = Clock::now();
  const Error blocked = rabbit.SendMessage("m2", Job("m2"));
  const auto took = Clock::now() - start;
  ASSERT_EQ(RabbitmqCtl(node(), "set_vm_memory_high_watermark 0.4", &output), 0) << output;
  EXPECT_EQ(blocked.text().rfind("Failed to publish message rabbitmq: no confirm from the broker "
                                 "within 1s",
                                 0),
            0u)
      << blocked.text();
  EXPECT_LT(took, 1900ms);  // one bound of 1 s, not two
  EXPECT_FALSE(rabbit.SendMessage("after", Job("after")));
  EXPECT_EQ(Count(Info(), "Enviar MSG: Mensaje publicado m2"), 0u);
}

// Calls that share a round of the shared publisher each keep their own bound. While the broker
// blocks publishing, a first call holds the kept channel; two calls arrive meanwhile and go out
// together: one whose bound is near, one with time to spare. The near one fails alone at its
// bound; the other waits for its own, gets its confirm once the alarm is cleared, and succeeds.
TEST_F(PrivateNodeFaultsTest, SharedPublisherCallsOfOneRoundKeepTheirOwnBounds) {
  RabbitMQSettings settings = Settings(node());
  settings.Publisher = PublisherMode::kShared;
  RabbitMQ rabbit(settings, RealEnv(), log_, FastTimings());
  ASSERT_FALSE(rabbit.SendMessage("before", Job("before")));  // the kept connection is up
  std::string output;
  ASSERT_EQ(RabbitmqCtl(node(), "set_vm_memory_high_watermark 0.0001", &output), 0) << output;
  const auto start = Clock::now();
  Error first, near, spare;
  Clock::time_point near_ended, spare_ended;
  {
    std::jthread holder(
        [&] { first = rabbit.SendMessageWithin("first", Job("first"), start + 1s); });
    std::this_thread::sleep_for(200ms);
    std::jthread near_call([&] {
      near = rabbit.SendMessageWithin("near", Job("near"), start + 1500ms);
      near_ended = Clock::now();
    });
    std::jthread spare_call([&] {
      spare = rabbit.SendMessageWithin("spare", Job("spare"), start + 20s);
      spare_ended = Clock::now();
    });
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(RabbitmqCtl(node(), "set_vm_memory_high_watermark 0.4", &output), 0) << output;
  }
  EXPECT_TRUE(first);
  ASSERT_TRUE(near);
  EXPECT_TRUE(
      near.text().starts_with("Failed to publish message rabbitmq: no confirm from the "
                              "broker within"))
      << near.text();
  EXPECT_LT(near_ended - start, 2500ms);  // not held up to the spare call's bound
  EXPECT_FALSE(spare) << spare.text();
  EXPECT_GT(spare_ended - start, 2500ms);  // confirmed only after the alarm
  EXPECT_EQ(Count(Info(), "Enviar MSG: Mensaje publicado spare"), 1u);
  EXPECT_EQ(Count(Info(), "Enviar MSG: Mensaje publicado near"), 0u);
  // "before" and "spare" at least; the failed calls' jobs may be there too.
  EXPECT_GE(JobQueueDepth(node()), 2u);
}

// A job larger than the socket buffers, published while the broker stops reading (a memory
// alarm): the write itself is bounded, so the call fails within its limit instead of hanging
// until the alarm clears.
TEST_F(PrivateNodeFaultsTest, LargeJobUnderAMemoryAlarmFailsWithinItsBound) {
  std::string output;
  ASSERT_EQ(RabbitmqCtl(node(), "set_vm_memory_high_watermark 0.0001", &output), 0) << output;
  RabbitMQTimings timings = FastTimings();
  timings.dial.call_timeout = 1s;
  RabbitMQ rabbit(Settings(node()), RealEnv(), log_, timings);
  Message job;
  job.Endpoint = "http://127.0.0.1:9/";
  job.IDEvento = "big";
  job.Body = std::string(32 << 20, 'x');
  const Error blocked = rabbit.SendMessage("big", EncodeMessage(job));
  EXPECT_EQ(blocked.text(),
            "Failed to publish message rabbitmq: no progress writing to the broker within 1s");
  ASSERT_EQ(RabbitmqCtl(node(), "set_vm_memory_high_watermark 0.4", &output), 0) << output;
  EXPECT_FALSE(rabbit.SendMessage("after", Job("after")));
  EXPECT_EQ(Count(Info(), "Enviar MSG: Mensaje publicado big"), 0u);
  EXPECT_EQ(Count(Info(), "Enviar MSG: Mensaje publicado after"), 1u);
}

// The broker closes the channel of a delivery unacknowledged for 3 s. A job that fails every
// attempt, with a 4 s wait in its schedule, still gets exactly its five attempts and is
// discarded: the long wait happens in a delay queue, and the job queued behind it is
// delivered meanwhile.
TEST_F(PrivateNodeFaultsTest, FailingJobIsDiscardedOnScheduleUnderAShortAcknowledgementTimeout) {
  RabbitMQTimings timings = FastTimings();
  timings.retry_waits = {100ms, 4s, 100ms, 100ms};
  timings.hold.unacked_hold = 1500ms;
  timings.hold.attempt_allowance = 500ms;
  RabbitMQ rabbit(Settings(node()), RealEnv(), log_, timings);
  ForgetQueue(DelayQueueName(4s));
  RecordingHandler recorder([](const std::string& id, int) -> Error {
    if (id == "f") return Error::New("endpoint down");
    return Error();
  });
  ASSERT_FALSE(rabbit.SendMessage("f", Job("f")));
  ASSERT_FALSE(rabbit.SendMessage("later", Job("later")));
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(6));
    ASSERT_TRUE(AwaitDepth(node(), kJobQueueName, 0));
  }
  std::vector<std::string> order;
  for (const auto& call : recorder.calls()) order.push_back(call.id);
  // "later" is delivered while "f" waits out its 4 s in the delay queue.
  EXPECT_EQ(order, (std::vector<std::string>{"f", "f", "later", "f", "f", "f"}));
  const auto calls = recorder.calls();
  EXPECT_GE(calls[3].at - calls[1].at, 4s);
  std::vector<std::string> expected_errors;
  for (int n = 1; n <= 5; ++n) {
    expected_errors.push_back("Failed to do webhook: event: f Attempt " + std::to_string(n) +
                              ": endpoint down");
  }
  expected_errors.push_back("Discarted event: f");
  EXPECT_EQ(Errors(), expected_errors);
  const std::vector<std::string> info = Info();
  EXPECT_EQ(Count(info, "Recibir MSG: Enviando evento f"), 1u);
  EXPECT_EQ(Count(info, "Recibir MSG: Evento later Enviado correctamente"), 1u);
  // No channel was closed by the broker: one cycle did everything.
  EXPECT_EQ(Count(info, "Recibir MSG: Recibiendo mensajes"), 1u);
  EXPECT_EQ(QueueDepth(node(), DelayQueueName(4s)), 0u);
}

// With `delivery.retries: queue` every wait goes through a delay queue; the job continues at
// the right attempt each time it comes back, and the log reads as with inline waits.
TEST_F(BrokerFaultsTest, QueuedRetriesContinueAtTheRightAttemptWithTheSameLogLines) {
  const RabbitMQTimings timings = FastTimings();
  for (const auto wait : timings.retry_waits) ForgetQueue(DelayQueueName(wait));
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, timings, {.Retries = RetryMode::kQueue});
  std::map<std::string, int> seen;  // only the consumer thread touches it
  RecordingHandler recorder([&seen](const std::string& id, int) -> Error {
    const int n = ++seen[id];
    if (id == "a" && n <= 2) return Error::New("status 500 " + std::to_string(n));
    if (id == "c") return Error::New("refused " + std::to_string(n));
    return Error();
  });
  ASSERT_FALSE(rabbit.SendMessage("a", Job("a")));
  ASSERT_FALSE(rabbit.SendMessage("c", Job("c")));
  Consume(rabbit, recorder, 3 + 5, *broker_);
  ASSERT_TRUE(AwaitDepth(*broker_, kJobQueueName, 0));

  std::vector<std::string> errors = Errors();
  std::vector<std::string> a_lines, c_lines;
  for (const std::string& line : errors) {
    (line.find("event: a ") != std::string::npos ? a_lines : c_lines).push_back(line);
  }
  EXPECT_EQ(a_lines, (std::vector<std::string>{
                         "Failed to do webhook: event: a Attempt 1: status 500 1",
                         "Failed to do webhook: event: a Attempt 2: status 500 2",
                     }));
  std::vector<std::string> expected_c;
  for (int n = 1; n <= 5; ++n) {
    expected_c.push_back("Failed to do webhook: event: c Attempt " + std::to_string(n) +
                         ": refused " + std::to_string(n));
  }
  expected_c.push_back("Discarted event: c");
  EXPECT_EQ(c_lines, expected_c);
  const std::vector<std::string> info = Info();
  for (const std::string id : {"a", "c"}) {
    EXPECT_EQ(Count(info, "Recibir MSG: Enviando evento " + id), 1u) << id;
  }
  EXPECT_EQ(Count(info, "Recibir MSG: Evento a Enviado correctamente"), 1u);
  // Each job's attempts kept at least their scheduled distance.
  std::map<std::string, std::vector<Clock::time_point>> at;
  for (const auto& call : recorder.calls()) at[call.id].push_back(call.at);
  for (const auto& [id, times] : at) {
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], timings.retry_waits[i - 1]) << id << " attempt " << i + 1;
    }
  }
}

// The broker restarts while a job waits in a delay queue: the persistent copy survives the
// restart in its durable delay queue, comes back when its wait is over, and the job continues
// at the attempt it had reached, no earlier than its schedule, instead of starting over.
TEST_F(BrokerFaultsTest, JobWaitingInADelayQueueSurvivesABrokerRestart) {
  ::whk::testing::PrivateBrokerNode node;
  ASSERT_TRUE(node.ok());
  RabbitMQTimings timings = FastTimings();
  // Long enough for the broker to stop while the copy still waits.
  timings.retry_waits[0] = 6s;
  timings.dial.heartbeat = 1s;
  RabbitMQ rabbit(Settings(node.broker()), RealEnv(), log_, timings,
                  {.Retries = RetryMode::kQueue});
  RecordingHandler recorder([](const std::string&, int call) -> Error {
    return call <= 2 ? Error::New("down " + std::to_string(call)) : Error();
  });
  ASSERT_FALSE(rabbit.SendMessage("r", Job("r")));
  size_t calls_while_stopped = 0;
  {
    std::jthread consumer([&](std::stop_token stop) {
      rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
    });
    ASSERT_TRUE(recorder.WaitForCalls(1));
    ASSERT_TRUE(AwaitDepth(node.broker(), DelayQueueName(6s), 1));
    std::string output;
    ASSERT_EQ(RabbitmqCtl(node.broker(), "stop_app", &output), 0) << output;
    calls_while_stopped = recorder.calls().size();
    ASSERT_EQ(RabbitmqCtl(node.broker(), "start_app", &output), 0) << output;
    ASSERT_TRUE(recorder.WaitForCalls(3));
    ASSERT_TRUE(AwaitDepth(node.broker(), kJobQueueName, 0));
  }
  // The copy was still waiting when the broker stopped.
  EXPECT_EQ(calls_while_stopped, 1u);
  const auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_GE(calls[1].at - calls[0].at, 6s);
  std::vector<std::string> job_errors;
  for (const std::string& line : Errors()) {
    if (line.find("event: r ") != std::string::npos) job_errors.push_back(line);
  }
  EXPECT_EQ(job_errors, (std::vector<std::string>{
                            "Failed to do webhook: event: r Attempt 1: down 1",
                            "Failed to do webhook: event: r Attempt 2: down 2",
                        }));
  const std::vector<std::string> info = Info();
  EXPECT_EQ(Count(info, "Recibir MSG: Enviando evento r"), 1u);
  EXPECT_EQ(Count(info, "Recibir MSG: Evento r Enviado correctamente"), 1u);
  for (const auto wait : timings.retry_waits) {
    EXPECT_EQ(QueueDepth(node.broker(), DelayQueueName(wait)), 0u) << wait.count();
  }
}

// With the production limits, the waits of 60, 300 and 600 s stay in the consumer and only the
// 900 s wait moves to its delay queue: the copy carries the next attempt, and the original is
// acknowledged.
TEST_F(BrokerFaultsTest, ProductionLimitsHoldAllButTheLastWait) {
  ManualEnv env;
  RabbitMQ rabbit(Settings(*broker_), env, log_);
  ForgetQueue(DelayQueueName(900s));
  RecordingHandler recorder(
      [](const std::string& id, int) { return id == "p" ? Error::New("down") : Error(); });
  ASSERT_FALSE(rabbit.SendMessage("p", Job("p")));
  // Delivered only once "p" is acknowledged (prefetch 1): after its copy was confirmed.
  ASSERT_FALSE(rabbit.SendMessage("next", Job("next")));
  Consume(rabbit, recorder, 5, *broker_);
  std::vector<std::string> order;
  for (const auto& call : recorder.calls()) order.push_back(call.id);
  EXPECT_EQ(order, (std::vector<std::string>{"p", "p", "p", "p", "next"}));
  // The cycle wait and the retry waits of 60, 300 and 600 s ran in the consumer; the 900 s
  // one did not.
  const std::vector<std::chrono::milliseconds> waits = env.CompletedWaits();
  ASSERT_GE(waits.size(), 4u);
  EXPECT_EQ(std::vector(waits.begin() + 1, waits.begin() + 4),
            (std::vector<std::chrono::milliseconds>{60s, 300s, 600s}));
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 900s), 0);
  EXPECT_EQ(QueueDepth(*broker_, DelayQueueName(900s)), 1u);
  Result<Delivery> moved = TakeOne(*broker_, DelayQueueName(900s));
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_EQ(moved->body, Job("p"));
  EXPECT_EQ(moved->content_type, "text/plain");
  EXPECT_EQ(moved->delivery_mode, 2);
  EXPECT_EQ(FieldInt(moved->headers, kNextAttemptHeader), 5);
}

// With dead letters on, the discarded job goes unchanged to "eventos_webhooks.dead" with
// its attempts, its last error (password masked) and the time.
TEST_F(BrokerFaultsTest, DeadLettersCarryTheJobAndItsFailure) {
  ForgetQueue(std::string(kDeadQueueName));
  DeleteQueue(*broker_, kDeadQueueName);
  RabbitMQSettings settings = Settings(*broker_);
  settings.DeadLetters = true;
  RabbitMQ rabbit(settings, RealEnv(), log_, FastTimings());
  RecordingHandler recorder([](const std::string&, int call) {
    return Error::New("Failed to do request: Post \"https://u:hunter2@h.example/x\": refused " +
                      std::to_string(call));
  });
  ASSERT_FALSE(rabbit.SendMessage("d", Job("d")));
  Consume(rabbit, recorder, 5, *broker_);
  ASSERT_TRUE(AwaitDepth(*broker_, kDeadQueueName, 1));
  Result<Delivery> dead = TakeOne(*broker_, kDeadQueueName);
  ASSERT_TRUE(dead.ok()) << dead.error().text();
  EXPECT_EQ(dead->body, Job("d"));
  EXPECT_EQ(dead->delivery_mode, 2);
  EXPECT_EQ(FieldInt(dead->headers, kDeadAttemptsHeader), 5);
  EXPECT_EQ(FieldText(dead->headers, kDeadLastErrorHeader),
            "Failed to do request: Post \"https://u:***@h.example/x\": refused 5");
  const std::optional<std::string> at = FieldText(dead->headers, kDeadFailedAtHeader);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->find('T'), 10u) << *at;  // an RFC 3339 time
  EXPECT_EQ(Count(Errors(), "Discarted event: d"), 1u);
}

// A node list is tried in order on every connection: a dead first node is skipped by the
// publisher and the consumer; with every node dead the error names each failure.
TEST_F(BrokerFaultsTest, NodeListSkipsADeadFirstNode) {
  const std::string refused = "127.0.0.1:" + std::to_string(RefusedPort());
  RabbitMQSettings settings = Settings(*broker_);
  settings.Nodes = {refused, broker_->hostport};  // URL's path still selects the vhost
  RabbitMQ rabbit(settings, RealEnv(), log_, FastTimings());
  ASSERT_FALSE(rabbit.SendMessage("k", Job("k")));
  RecordingHandler recorder;
  Consume(rabbit, recorder, 1, *broker_);
  EXPECT_EQ(Count(Info(), "Recibir MSG: Evento k Enviado correctamente"), 1u);
  EXPECT_TRUE(Errors().empty());

  settings.Nodes = {refused, refused};
  RabbitMQ down(settings, RealEnv(), log_, FastTimings());
  const std::string one = "connect tcp " + refused + ": connection refused";
  EXPECT_EQ(down.SendMessage("k", Job("k")).text(), "Failed to dial rabbitmq: " + one + "; " + one);
}

// A delay queue the broker refuses to declare (it exists with other arguments, as after a
// change of queueType): each refused copy is logged, the job waits inline instead, and it is
// delivered once. The refusal closes the channel the copy went over, so that must not be the
// channel whose acknowledgement the job still needs, and the next copy needs a channel again.
TEST_F(BrokerFaultsTest, RefusedDelayQueueLeavesTheJobToItsInlineWaits) {
  const RabbitMQTimings timings = FastTimings();
  {
    auto connection = Dial(*broker_);
    auto channel = std::move(OpenBrokerChannel(*connection)).value();
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(
          channel->DeclareQueue(DelayQueueName(timings.retry_waits[i]), false, true, false, false)
              .ok());
    }
    CloseChannel(*channel).IgnoreError();
    CloseConnection(*connection).IgnoreError();
  }
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, timings, {.Retries = RetryMode::kQueue});
  RecordingHandler recorder([](const std::string&, int call) {
    return call <= 2 ? Error::New("down " + std::to_string(call)) : Error();
  });
  ASSERT_FALSE(rabbit.SendMessage("r", Job("r")));
  Consume(rabbit, recorder, 3, *broker_);
  EXPECT_EQ(recorder.calls().size(), 3u);
  const std::vector<std::string> info = Info();
  EXPECT_EQ(Count(info, "Recibir MSG: Evento r Enviado correctamente"), 1u);
  EXPECT_EQ(Count(info, "Recibir MSG: Recibiendo mensajes"), 1u);
  const std::vector<std::string> errors = Errors();
  ASSERT_EQ(errors.size(), 4u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0], "Failed to do webhook: event: r Attempt 1: down 1");
  EXPECT_EQ(errors[2], "Failed to do webhook: event: r Attempt 2: down 2");
  for (const size_t i : {1u, 3u}) {
    EXPECT_EQ(errors[i].rfind("Failed to delay event rabbitmq: Exception (406) Reason: "
                              "\"PRECONDITION_FAILED - inequivalent arg 'x-message-ttl'",
                              0),
              0u)
        << errors[i];
  }
  EXPECT_EQ(JobQueueDepth(*broker_), 0u);
}

// The copies' connection stays open between copies that are far apart: with a 1 s heartbeat
// the broker drops a connection silent for about two intervals, and a copy 4 s after the
// first still goes through on the same connection.
TEST_F(BrokerFaultsTest, CopiesFarApartKeepTheirConnection) {
  RabbitMQTimings timings = FastTimings();
  timings.dial.heartbeat = 1s;
  RabbitMQ rabbit(Settings(*broker_), RealEnv(), log_, timings, {.Retries = RetryMode::kQueue});
  std::map<std::string, int> seen;  // only the consumer thread touches it
  RecordingHandler recorder([&seen](const std::string& id, int) -> Error {
    return ++seen[id] == 1 ? Error::New("once") : Error();
  });
  std::jthread consumer([&](std::stop_token stop) {
    rabbit.ReceiveJobsUntil(*::whk::testing::PostingJobs(recorder.handler(), rabbit.log()), stop);
  });
  ASSERT_FALSE(rabbit.SendMessage("first", Job("first")));
  ASSERT_TRUE(recorder.WaitForCalls(2));
  std::this_thread::sleep_for(4s);  // the copies' connection idles for four intervals
  ASSERT_FALSE(rabbit.SendMessage("second", Job("second")));
  ASSERT_TRUE(recorder.WaitForCalls(4));
  ASSERT_TRUE(AwaitDepth(*broker_, kJobQueueName, 0));
  consumer.request_stop();
  consumer.join();
  EXPECT_EQ(Errors(),
            (std::vector<std::string>{"Failed to do webhook: event: first Attempt 1: once",
                                      "Failed to do webhook: event: second Attempt 1: once"}));
  EXPECT_EQ(Count(Info(), "Recibir MSG: Recibiendo mensajes"), 1u);
}

// Over TLS, with either publisher: jobs are published, consumed, copied to a delay queue for
// their retry by the kept channel and acknowledged, as on plain connections; the broker holds
// nothing afterwards.
TEST_F(BrokerFaultsTest, JobsTravelOverTlsThroughTheJobAndDelayQueues) {
  ASSERT_FALSE(broker_->tls_hostport.empty()) << "the node has no TLS listener";
  for (const PublisherMode mode : {PublisherMode::kPerJob, PublisherMode::kShared}) {
    SCOPED_TRACE(mode == PublisherMode::kShared ? "shared" : "per-job");
    RabbitMQSettings settings = TlsSettings(*broker_);
    settings.Publisher = mode;
    RabbitMQTimings timings = FastTimings();
    timings.dial.heartbeat = 1s;
    RabbitMQ rabbit(settings, RealEnv(), log_, timings, {.Retries = RetryMode::kQueue});
    std::map<std::string, int> seen;  // only the consumer thread touches it
    RecordingHandler recorder([&seen](const std::string& id, int) -> Error {
      return id == "first" && ++seen[id] == 1 ? Error::New("once") : Error();
    });
    const size_t errors_before = Errors().size();
    ASSERT_FALSE(rabbit.SendMessage("first", Job("first")));
    ASSERT_FALSE(rabbit.SendMessage("second", Job("second")));
    Consume(rabbit, recorder, 3, *broker_);
    std::vector<std::string> errors = Errors();
    errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(errors_before));
    EXPECT_EQ(errors,
              (std::vector<std::string>{"Failed to do webhook: event: first Attempt 1: once"}));
    for (const auto& [queue, counts] : ::whk::testing::ReadAllQueueCounts(*broker_)) {
      EXPECT_EQ(counts, ::whk::testing::QueueCounts()) << queue;
    }
  }
}

// Quorum queues: the job queue (and the delay queues) are declared with x-queue-type
// "quorum"; jobs flow through them as through classic queues.
TEST_F(BrokerFaultsTest, QuorumQueuesCarryJobsAndRetries) {
  RabbitMQSettings settings = Settings(*broker_);
  settings.QueueType = BrokerQueueType::kQuorum;
  const RabbitMQTimings timings = FastTimings();
  ForgetQueue(DelayQueueName(timings.retry_waits[0]));
  ForgetQueue(std::string(kJobQueueName));  // a classic queue follows in the next test
  RabbitMQ rabbit(settings, RealEnv(), log_, timings, {.Retries = RetryMode::kQueue});
  RecordingHandler recorder(
      [](const std::string&, int call) { return call == 1 ? Error::New("once") : Error(); });
  ASSERT_FALSE(rabbit.SendMessage("q", Job("q")));
  Consume(rabbit, recorder, 2, *broker_);
  EXPECT_EQ(Count(Info(), "Recibir MSG: Evento q Enviado correctamente"), 1u);
  // The broker refuses a classic declaration of both queues: they are quorum queues.
  const std::string delay = DelayQueueName(timings.retry_waits[0]);
  for (const auto& [queue, arguments] :
       {std::pair{std::string(kJobQueueName), FieldTable{}},
        std::pair{delay, DelayQueueArguments(timings.retry_waits[0], BrokerQueueType::kClassic)}}) {
    auto connection = Dial(*broker_);
    auto channel = std::move(OpenBrokerChannel(*connection)).value();
    Result<QueueDeclaration> classic =
        channel->DeclareQueue(queue, false, true, false, false, arguments);
    ASSERT_FALSE(classic.ok()) << queue;
    EXPECT_NE(classic.error().text().find("inequivalent arg"), std::string::npos)
        << classic.error().text();
    CloseConnection(*connection).IgnoreError();
  }
}

}  // namespace
}  // namespace whk
