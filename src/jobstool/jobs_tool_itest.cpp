// The real webhooks-jobs executable against the test RabbitMQ node: counts, peeking without
// taking, and the dead-job commands, in people's form and in JSON, with and without ordered
// targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_string.h"
#include "base/version.h"
#include "delivery/message.h"
#include "delivery/signing.h"
#include "jobqueue/broker_nodes.h"
#include "jobstool/job_queues.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_broker.h"

namespace whk {
namespace {

// Part of kJobEndpoint and easy to search for: the tests look for it in the tool's output to prove
// that the user information of an endpoint is left out.
constexpr char kEndpointPassword[] = "endpoint-pass-42";
// The endpoint of StoredJobText's jobs; ordered in WriteOrderedConfig's file.
const std::string kJobEndpoint =
    std::string("http://user:") + kEndpointPassword + "@127.0.0.1:9/hook";
// WriteOrderedConfig's other endpoints: one unordered, one ordered whose queue never exists.
constexpr char kPlainEndpoint[] = "http://127.0.0.1:9/plain";
constexpr char kIdleOrderedEndpoint[] = "http://127.0.0.1:9/idle";

// Builds the expected JSON from the plugin's own message, with the quotes included.
std::string Json(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// The tests call this again to work out the webhook id they expect, which relies on equal
// arguments giving equal text. The event doubles as the number in the body, so jobs with different
// events have different ids.
std::string StoredJobText(const std::string& event, const std::string& endpoint = kJobEndpoint) {
  Message message;
  message.Endpoint = endpoint;
  // A credential in a header, which the output must not contain.
  message.Headers = HeaderMap{{"Authorization", "Bearer header-secret"}};
  message.ExpectCode = 200;
  // For a one-character event this is 7 bytes, as in {"n":1}, which is the "body 7 bytes" the
  // tests expect.
  message.Body = "{\"n\":" + event + "}";
  message.IDEvento = event;
  return EncodeMessage(message);
}

// Gives each test a configuration file, its own connection to the test node and a known starting
// state: the job queue exists and is empty, while the dead queue and the ordered queues do not
// exist. The tests set up jobs through channel_, run the executable as a separate process and then
// check its output and the broker's counts. The queue names are fixed, so the tests work on the
// same queues, and what one leaves behind would change the counts of another.
class JobsToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = ::whk::testing::FindTestBroker();
    ASSERT_NE(broker_, nullptr) << "start a node first: eval \"$(scripts/rabbitmq-node.sh start)\"";
    // Taken before the first queue is touched and held until the fixture is destroyed.
    lock_ = std::make_unique<::whk::testing::BrokerQueueLock>(*broker_);
    WriteConfig(broker_->pass);
    Result<std::unique_ptr<BrokerConnection>> connection =
        DialBroker(BrokerAddress::Build(broker_->user, broker_->pass, broker_->test_vhost_url()));
    ASSERT_TRUE(connection.ok()) << connection.error().text();
    connection_ = std::move(connection).value();
    Result<std::unique_ptr<BrokerChannel>> channel = OpenBrokerChannel(*connection_);
    ASSERT_TRUE(channel.ok());
    channel_ = std::move(channel).value();
    // Comes before the purge, because the broker answers a purge of a missing queue with a channel
    // error.
    ASSERT_TRUE(DeclareJobQueue(*channel_).ok());
    ASSERT_TRUE(channel_->PurgeQueue(kJobQueueName).ok());
    // Deleted and not just purged: several tests expect the tool to report this queue as missing.
    // A test that wants it calls DeclareDeadQueue.
    ASSERT_TRUE(channel_->DeleteQueue(kDeadQueueName).ok());
    for (const std::string& queue : ordered_queues_) {
      ASSERT_TRUE(channel_->DeleteQueue(queue).ok());
    }
  }

  void TearDown() override {
    // TearDown runs even when an assertion in SetUp has failed, so the channel and the connection
    // may not be there.
    if (channel_) {
      // Cleaning up goes on past an error; the next SetUp resets the same queues with assertions.
      channel_->PurgeQueue(kJobQueueName).error().IgnoreError();
      channel_->DeleteQueue(kDeadQueueName).error().IgnoreError();
      for (const std::string& queue : ordered_queues_) {
        channel_->DeleteQueue(queue).error().IgnoreError();
      }
      CloseChannel(*channel_).IgnoreError();
    }
    // The channel belongs to the connection, so it goes first.
    channel_.reset();
    if (connection_) CloseConnection(*connection_).IgnoreError();
  }

  // The signing secret names a variable that Run removes from the environment. The queue commands
  // succeed all the same, which shows that they do not read signing secrets. The password is a
  // parameter so that a test can write a wrong one.
  void WriteConfig(const std::string& pass) {
    dir_.WriteFile("webhooks.yaml",
                   "targets:\n- endpoint: http://a/\n  signing:\n"
                   "    secretEnv: WHK_NOT_SET_FOR_THE_TOOL\n"
                   "rabbitmq:\n  user: " +
                       broker_->user + "\n  pass: " + pass +
                       "\n  url: " + broker_->test_vhost_url() + "\n");
  }

  // Targets: kJobEndpoint ordered, kPlainEndpoint not, kIdleOrderedEndpoint ordered.
  void WriteOrderedConfig(BrokerQueueType type) {
    // Replaces the file that SetUp wrote. The queue type given here has to match the one passed to
    // DeclareOrderedQueue, or the file and the broker disagree about the queue.
    dir_.WriteFile("webhooks.yaml",
                   "targets:\n- {endpoint: '" + kJobEndpoint +
                       "', ordered: true, retryWaits: [1s]}\n"
                       "- {endpoint: '" +
                       kPlainEndpoint + "'}\n- {endpoint: '" + kIdleOrderedEndpoint +
                       "', ordered: true, retryWaits: [1s]}\n"
                       "rabbitmq:\n  user: " +
                       broker_->user + "\n  pass: " + broker_->pass + "\n  url: " +
                       broker_->test_vhost_url() + "\n  deadLetters: true\n  queueType: " +
                       (type == BrokerQueueType::kQuorum ? "quorum" : "classic") + "\n");
  }

  // Declares the ordered queue of kJobEndpoint as the plugin does.
  void DeclareOrderedQueue(BrokerQueueType type) {
    // The broker refuses to declare an existing queue with other arguments, so on a queue that the
    // tool has made this also checks that it made it as the plugin would.
    ASSERT_TRUE(
        channel_
            ->DeclareQueue(ordered_queue_, false, true, false, false, OrderedQueueArguments(type))
            .ok());
  }

  // The empty exchange name is the broker's default exchange, which routes by queue name. The
  // queue must exist beforehand, since a message for an unknown name has nowhere to go.
  void Publish(std::string_view queue, const std::string& body) {
    PublishProperties properties;
    properties.content_type = "text/plain";
    properties.delivery_mode = 2;
    // Publish returns an error that tests true on failure. A fatal assertion in a helper leaves
    // the helper and not the test, which then goes on to its own checks.
    ASSERT_FALSE(channel_->Publish("", queue, properties, body));
  }

  // Most tests need this by hand because SetUp deletes the queue. It is declared durable and
  // without further arguments.
  void DeclareDeadQueue() {
    ASSERT_TRUE(channel_->DeclareQueue(kDeadQueueName, false, true, false, false).ok());
  }

  // A passive declaration: it reports the figures of an existing queue and creates nothing. The
  // count covers jobs that are ready, not those handed out and unacknowledged. For a missing queue
  // the broker closes the channel, so this is for queues known to exist.
  uint32_t Count(std::string_view queue) {
    Result<QueueDeclaration> declared = channel_->DeclareQueue(queue, true, true, false, false);
    EXPECT_TRUE(declared.ok());
    return declared.ok() ? declared->message_count : 0;
  }

  ::whk::testing::ProcessResult Run(std::vector<std::string> args) {
    ::whk::testing::ProcessOptions options;
    // --dir comes first and the test's words follow, so the tests also cover options placed before
    // and after the command.
    options.argv = {WEBHOOKS_BINARY_DIR "/webhooks-jobs", "--dir", dir_.path()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // Makes sure that the variable is unset even if the environment of the test run has it.
    options.removed_env = {"WHK_NOT_SET_FOR_THE_TOOL"};
    options.timeout = std::chrono::seconds(30);
    return ::whk::testing::RunProcess(options);
  }

  // The tool with its standard output and standard error on a terminal (a pseudo-terminal
  // that `script` sets up; the terminal turns each line end into CR LF).
  ::whk::testing::ProcessResult RunOnTerminal(const std::vector<std::string>& args) {
    // The whole command is one string for a shell. The two paths are quoted but the arguments are
    // not, so they have to be plain words without spaces or shell characters.
    std::string command =
        std::string("'") + WEBHOOKS_BINARY_DIR + "/webhooks-jobs' --dir '" + dir_.path() + "'";
    for (const std::string& arg : args) command += " " + arg;
    ::whk::testing::ProcessOptions options;
    // -q drops script's own messages, -e passes on the exit status of the command and -c names it;
    // the recording goes to /dev/null. Both output streams of the tool share the one terminal, so
    // its errors arrive in stdout_text too.
    options.argv = {"/usr/bin/script", "-qec", command, "/dev/null"};
    // script runs the command with the shell named in SHELL, so it is fixed here and does not
    // depend on the user's.
    options.extra_env = {{"SHELL", "/bin/sh"}};
    options.timeout = std::chrono::seconds(30);
    return ::whk::testing::RunProcess(options);
  }

  // Must stay above ordered_queues_, which is initialised from it: members are initialised in the
  // order of their declaration.
  const std::string ordered_queue_ = OrderedQueueName(kJobEndpoint);
  const std::vector<std::string> ordered_queues_ = {ordered_queue_,
                                                    OrderedQueueName(kIdleOrderedEndpoint)};
  const ::whk::testing::TestBroker* broker_ = nullptr;
  // Declared before the directory, the connection and the channel, so it is destroyed after them.
  std::unique_ptr<::whk::testing::BrokerQueueLock> lock_;
  ::whk::testing::TempDir dir_;
  std::unique_ptr<BrokerConnection> connection_;
  // Declared after connection_, so that it is destroyed first if TearDown has not reset it.
  std::unique_ptr<BrokerChannel> channel_;
};

// Covers the three ways a queue shows up: with jobs, missing in text and missing in JSON.
TEST_F(JobsToolTest, StatsCountWaitingAndMissingQueues) {
  for (const char* event : {"1", "2", "3"}) Publish(kJobQueueName, StoredJobText(event));
  const auto human = Run({"stats"});
  EXPECT_EQ(human.exit_status, 0) << human.stderr_text;
  // The missing delay queues add nothing to the sum and get no line of their own; in the JSON
  // below they are listed as null.
  EXPECT_EQ(human.stdout_text,
            "waiting:  3 (consumers: 0)\n"
            "delayed:  0\n"
            "dead:     - (no queue eventos_webhooks.dead)\n");
  const auto json = Run({"--json", "stats"});
  EXPECT_EQ(json.exit_status, 0) << json.stderr_text;
  EXPECT_EQ(json.stdout_text,
            "{\"waiting\":{\"messages\":3,\"consumers\":0},\"delayed\":{"
            "\"eventos_webhooks.delay.60000\":null,\"eventos_webhooks.delay.300000\":null,"
            "\"eventos_webhooks.delay.600000\":null,\"eventos_webhooks.delay.900000\":null},"
            "\"dead\":null}\n");
}

// Peeks twice in a row, since the second look shows the trace that the first one leaves on the
// jobs.
TEST_F(JobsToolTest, PeekShowsJobsWithoutTakingThemOrShowingSecrets) {
  for (const char* event : {"1", "2", "3"}) Publish(kJobQueueName, StoredJobText(event));
  const auto human = Run({"peek", "2"});
  EXPECT_EQ(human.exit_status, 0) << human.stderr_text;
  // Two of the three jobs, oldest first. Neither carries "(handed out before)", as this is the
  // first time they leave the queue.
  EXPECT_EQ(human.stdout_text,
            "1. " + WebhookId(StoredJobText("1")) +
                "  event 1  -> http://127.0.0.1:9/hook  expect 200  body 7 bytes\n"
                "2. " +
                WebhookId(StoredJobText("2")) +
                "  event 2  -> http://127.0.0.1:9/hook  expect 200  body 7 bytes\n");
  // The jobs shown are back in the queue and ready once the tool has ended.
  EXPECT_EQ(Count(kJobQueueName), 3u);

  // Without a count the default of 10 applies, which covers the three jobs.
  const auto json = Run({"peek", "--json"});
  EXPECT_EQ(json.exit_status, 0) << json.stderr_text;
  // 26 characters are the 8 of [{"id":" and the first 18 of the id.
  EXPECT_EQ(json.stdout_text.substr(0, 26),
            "[{\"id\":\"" + WebhookId(StoredJobText("1")).substr(0, 18));
  EXPECT_NE(json.stdout_text.find("\"event\":\"3\""), std::string::npos) << json.stdout_text;
  // The first peek took jobs 1 and 2 and handed them back, so the broker now marks them as
  // redelivered.
  EXPECT_NE(json.stdout_text.find("\"redelivered\":true"), std::string::npos);
  EXPECT_EQ(Count(kJobQueueName), 3u);
  for (const auto& output : {human.stdout_text, json.stdout_text}) {
    EXPECT_EQ(output.find(kEndpointPassword), std::string::npos);
    EXPECT_EQ(output.find("header-secret"), std::string::npos);
  }
}

// Follows the dead queue through a series of commands; the counts at each step build on the steps
// before.
TEST_F(JobsToolTest, DeadJobsAreListedReplayedAndPurged) {
  DeclareDeadQueue();
  for (const char* event : {"a", "b", "c"}) Publish(kDeadQueueName, StoredJobText(event));

  const auto list = Run({"dead", "list", "--json"});
  EXPECT_EQ(list.exit_status, 0) << list.stderr_text;
  // The quotes are part of what is searched for, so that the event has to match as a whole.
  for (const char* event : {"\"a\"", "\"b\"", "\"c\""}) {
    EXPECT_NE(list.stdout_text.find(std::string("\"event\":") + event), std::string::npos);
  }
  EXPECT_EQ(Count(kDeadQueueName), 3u);

  // Picks the job by its event id; the other two stay dead.
  const auto one = Run({"dead", "replay", "--id", "b"});
  EXPECT_EQ(one.exit_status, 0) << one.stderr_text;
  // No ordered target is configured here, so there are no lines per queue under the total.
  EXPECT_EQ(one.stdout_text, "replayed 1 job\n");
  EXPECT_EQ(Count(kDeadQueueName), 2u);
  EXPECT_EQ(Count(kJobQueueName), 1u);

  // The same option given a webhook id. After this "a" is the one dead job left.
  const auto by_webhook_id =
      Run({"--json", "dead", "replay", "--id", WebhookId(StoredJobText("c"))});
  EXPECT_EQ(by_webhook_id.stdout_text, "{\"replayed\":1}\n") << by_webhook_id.stderr_text;

  // Together with "a" this makes two dead jobs for the purge to count.
  Publish(kDeadQueueName, StoredJobText("d"));
  const auto purge = Run({"dead", "purge"});
  EXPECT_EQ(purge.exit_status, 0) << purge.stderr_text;
  EXPECT_EQ(purge.stdout_text, "purged 2 dead jobs\n");
  EXPECT_EQ(Count(kDeadQueueName), 0u);
  // The replayed "b" and "c" are still there: the purge touches the dead queue alone.
  EXPECT_EQ(Count(kJobQueueName), 2u);
}

// 150 jobs are enough for one report at the step of 100 and one at the end, which is not a
// multiple of 100.
TEST_F(JobsToolTest, LongReplaysReportProgress) {
  DeclareDeadQueue();
  for (int i = 0; i < 150; ++i) Publish(kDeadQueueName, StoredJobText(std::to_string(i)));
  const auto all = Run({"dead", "replay", "--all"});
  EXPECT_EQ(all.exit_status, 0) << all.stderr_text;
  EXPECT_EQ(all.stdout_text, "replayed 150 jobs\n");
  // Standard error is captured and not a terminal, so the first line ends in a line feed and not
  // in a carriage return.
  EXPECT_EQ(all.stderr_text,
            "replay: 100/150 dead jobs looked at\nreplay: 150/150 dead jobs looked at\n");
  EXPECT_EQ(Count(kJobQueueName), 150u);
}

// With ordered targets, stats lists each ordered queue with its endpoint (without user
// information); peek looks at one, chosen by endpoint or by name, without taking its jobs.
TEST_F(JobsToolTest, OrderedQueuesInStatsAndPeek) {
  // The file must be in place before the tool runs; the queue is declared by hand, because no
  // plugin runs here to do it.
  WriteOrderedConfig(BrokerQueueType::kClassic);
  DeclareOrderedQueue(BrokerQueueType::kClassic);
  for (const char* event : {"1", "2"}) Publish(ordered_queue_, StoredJobText(event));
  // Goes to the job queue, so the figures below show that waiting and ordered jobs are counted
  // apart: 1 and 2.
  Publish(kJobQueueName, StoredJobText("3", kPlainEndpoint));
  const std::string idle_queue = OrderedQueueName(kIdleOrderedEndpoint);

  const auto human = Run({"stats"});
  EXPECT_EQ(human.exit_status, 0) << human.stderr_text;
  // "ordered:" is the sum over the ordered queues, 2 from the first and none from the missing one,
  // which still gets a line.
  EXPECT_EQ(human.stdout_text,
            "waiting:  1 (consumers: 0)\n"
            "ordered:  2\n"
            "  " +
                ordered_queue_ +
                " (http://127.0.0.1:9/hook): 2 (consumers: 0)\n"
                "  " +
                idle_queue +
                " (http://127.0.0.1:9/idle): - (no queue)\n"
                "delayed:  0\n"
                "dead:     - (no queue eventos_webhooks.dead)\n");
  const auto json = Run({"--json", "stats"});
  EXPECT_EQ(json.exit_status, 0) << json.stderr_text;
  EXPECT_EQ(json.stdout_text,
            "{\"waiting\":{\"messages\":1,\"consumers\":0},\"ordered\":{\"" + ordered_queue_ +
                "\":{\"endpoint\":\"http://127.0.0.1:9/hook\",\"messages\":2,\"consumers\":0},\"" +
                idle_queue +
                "\":{\"endpoint\":\"http://127.0.0.1:9/idle\",\"messages\":null,\"consumers\":null}"
                "},\"delayed\":{"
                "\"eventos_webhooks.delay.60000\":null,\"eventos_webhooks.delay.300000\":null,"
                "\"eventos_webhooks.delay.600000\":null,\"eventos_webhooks.delay.900000\":null},"
                "\"dead\":null}\n");

  // Kept without its line end because two checks use it: the later one has a note behind it.
  const std::string first = "1. " + WebhookId(StoredJobText("1")) +
                            "  event 1  -> http://127.0.0.1:9/hook  expect 200  body 7 bytes";
  // The endpoint is given without user and password, as stats prints it, and still finds the
  // target that is configured with them.
  const auto by_endpoint = Run({"peek", "--endpoint", "http://127.0.0.1:9/hook"});
  EXPECT_EQ(by_endpoint.exit_status, 0) << by_endpoint.stderr_text;
  EXPECT_EQ(by_endpoint.stdout_text,
            first + "\n2. " + WebhookId(StoredJobText("2")) +
                "  event 2  -> http://127.0.0.1:9/hook  expect 200  body 7 bytes\n");
  // Job 1 was handed out and taken back by the peek before, hence the note. The count of 1 stands
  // after the queue name.
  const auto by_name = Run({"peek", "--queue", ordered_queue_, "1"});
  EXPECT_EQ(by_name.stdout_text, first + "  (handed out before)\n") << by_name.stderr_text;
  // This endpoint does have an ordered target, so it resolves to a queue name, and the failure
  // comes from the broker.
  const auto idle = Run({"peek", "--endpoint", kIdleOrderedEndpoint});
  EXPECT_EQ(idle.exit_status, 1);
  EXPECT_EQ(idle.stderr_text, "webhooks-jobs: queue " + idle_queue + " does not exist\n");
  // This one fails a step earlier: the target exists but is not ordered, so there is no queue to
  // look at.
  const auto unordered = Run({"peek", "--endpoint", kPlainEndpoint});
  EXPECT_EQ(unordered.exit_status, 1);
  EXPECT_EQ(unordered.stderr_text,
            "webhooks-jobs: no target with ordered: true has the endpoint "
            "http://127.0.0.1:9/plain\n");
  // Neither peek has taken a job.
  EXPECT_EQ(::whk::testing::ReadQueueCounts(*broker_, ordered_queue_),
            (::whk::testing::QueueCounts{2, 0}));
  for (const auto& output : {human.stdout_text, json.stdout_text, by_endpoint.stdout_text}) {
    EXPECT_EQ(output.find(kEndpointPassword), std::string::npos);
  }
}

// The broker hands an ordered queue's jobs to one consumer at a time. While a plugin process is
// that consumer, peek takes nothing from under it (a job taken would let the next one pass it
// the moment the head is done) and says why it shows nothing.
TEST_F(JobsToolTest, PeekLeavesAnActiveOrderedConsumerAlone) {
  WriteOrderedConfig(BrokerQueueType::kClassic);
  DeclareOrderedQueue(BrokerQueueType::kClassic);
  for (const char* event : {"1", "2", "3"}) Publish(ordered_queue_, StoredJobText(event));
  // A second channel plays the plugin, apart from channel_ that publishes the jobs.
  Result<std::unique_ptr<BrokerChannel>> plugin = OpenBrokerChannel(*connection_);
  ASSERT_TRUE(plugin.ok());
  // A prefetch of 1: the broker hands this consumer one job and holds back the next until it is
  // acknowledged.
  ASSERT_FALSE((*plugin)->Qos(0, 1, false));
  ASSERT_TRUE((*plugin)->Consume(ordered_queue_, "plugin").ok());
  // Waiting for the delivery before the tool runs makes the state definite: job 1 is with the
  // consumer and jobs 2 and 3 are in the queue, which is the "2 jobs" of the message below.
  Result<Delivery> head = (*plugin)->NextDelivery();
  ASSERT_TRUE(head.ok());

  const auto peek = Run({"peek", "--queue", ordered_queue_});
  EXPECT_EQ(peek.exit_status, 1);
  EXPECT_EQ(peek.stderr_text, "webhooks-jobs: queue " + ordered_queue_ +
                                  " holds 2 jobs for its active consumer (a plugin process); "
                                  "peek shows them only while no plugin consumes the queue\n");
  // The refused peek has changed nothing: two jobs still wait.
  EXPECT_EQ(::whk::testing::ReadQueueCounts(*broker_, ordered_queue_),
            (::whk::testing::QueueCounts{2, 1}));
  // The plugin's consumer still gets the jobs in their order.
  ASSERT_FALSE((*plugin)->Ack(head->delivery_tag));
  // The acknowledgement has freed the single prefetch slot, so the broker sends the next job.
  Result<Delivery> next = (*plugin)->NextDelivery();
  ASSERT_TRUE(next.ok());
  // Job 2 directly after job 1 proves that the peek has not let job 3 get ahead.
  EXPECT_EQ(next->body, StoredJobText("2"));
  EXPECT_FALSE(CloseChannel(**plugin));
}

// Peeking hands the jobs back in their place: the broker then hands them out in their order.
// A quorum queue takes several jobs of a closed channel back in no fixed order, so peek shows
// an ordered quorum queue's head job alone.
TEST_F(JobsToolTest, PeekKeepsAnOrderedQueuesOrder) {
  const std::string note =
      "webhooks-jobs: only the head job is shown: a quorum queue would not take several jobs "
      "back in their order\n";
  for (const BrokerQueueType type : {BrokerQueueType::kClassic, BrokerQueueType::kQuorum}) {
    const bool quorum = type == BrokerQueueType::kQuorum;
    SCOPED_TRACE(quorum ? "quorum" : "classic");
    // A queue's type is fixed when it is made, so the one of the round before has to go before the
    // other type is declared.
    ASSERT_TRUE(channel_->DeleteQueue(ordered_queue_).ok());
    WriteOrderedConfig(type);
    DeclareOrderedQueue(type);
    for (const char* event : {"a", "b", "c"}) Publish(ordered_queue_, StoredJobText(event));
    // Peeks of different lengths, one after the other: a quorum queue handed several jobs back
    // at once reorders them.
    for (const int count : {2, 1, 3, 2}) {
      const auto peek = Run({"peek", "--queue", ordered_queue_, std::to_string(count)});
      EXPECT_EQ(peek.exit_status, 0) << peek.stderr_text;
      // The tool prints one line per job, so the line ends give the number of jobs shown.
      const auto lines = std::count(peek.stdout_text.begin(), peek.stdout_text.end(), '\n');
      EXPECT_EQ(lines, quorum ? 1 : count) << peek.stdout_text;
      // rfind from position 0 checks how the text begins: the head has to be job "a" after the
      // earlier peeks too.
      EXPECT_EQ(peek.stdout_text.rfind("1. " + WebhookId(StoredJobText("a")), 0), 0u)
          << peek.stdout_text;
      // With a count of 1 a quorum queue gives all that was asked for, so there is no note.
      EXPECT_EQ(peek.stderr_text, quorum && count > 1 ? note : "");
    }
    EXPECT_EQ(Count(ordered_queue_), 3u);
    // What a plugin process gets: one job at a time, in the order they were queued.
    Result<std::unique_ptr<BrokerChannel>> plugin = OpenBrokerChannel(*connection_);
    ASSERT_TRUE(plugin.ok());
    // With a prefetch of 1 the loop below sees the jobs as a plugin process would, one after the
    // other.
    ASSERT_FALSE((*plugin)->Qos(0, 1, false));
    ASSERT_TRUE((*plugin)->Consume(ordered_queue_, "plugin").ok());
    for (const char* event : {"a", "b", "c"}) {
      Result<Delivery> delivery = (*plugin)->NextDelivery();
      ASSERT_TRUE(delivery.ok()) << delivery.error().text();
      EXPECT_EQ(delivery->body, StoredJobText(event));
      // Without the acknowledgement the next NextDelivery would have nothing to receive, as the
      // one prefetch slot would stay taken.
      ASSERT_FALSE((*plugin)->Ack(delivery->delivery_tag));
    }
    // Ends the consumer before the next round deletes the queue and starts anew.
    EXPECT_FALSE(CloseChannel(**plugin));
  }
}

// A dead letter goes back where the plugin publishes its endpoint's jobs now: an ordered
// target's to its ordered queue (declared as the plugin declares it when it does not exist
// yet), behind the jobs already there, any other to the job queue.
TEST_F(JobsToolTest, ReplaySendsOrderedTargetsJobsToTheirQueue) {
  // Four dead jobs cover the routes: two for the ordered target, one for the plain one and one
  // that does not decode. The ordered queue is not declared, so that the first replay has to
  // create it.
  WriteOrderedConfig(BrokerQueueType::kClassic);
  DeclareDeadQueue();
  Publish(kDeadQueueName, StoredJobText("o1"));
  Publish(kDeadQueueName, StoredJobText("u1", kPlainEndpoint));
  Publish(kDeadQueueName, StoredJobText("o2"));
  Publish(kDeadQueueName, "not a job");

  const auto one = Run({"--json", "dead", "replay", "--id", "o1"});
  EXPECT_EQ(one.exit_status, 0) << one.stderr_text;
  // With ordered targets configured the JSON also says where the jobs went, and lists just the
  // queues that got one.
  EXPECT_EQ(one.stdout_text, "{\"replayed\":1,\"queues\":{\"" + ordered_queue_ + "\":1}}\n");
  {
    // Declared as the plugin declares it: one consumer at a time.
    Result<std::unique_ptr<BrokerChannel>> probe = OpenBrokerChannel(*connection_);
    ASSERT_TRUE(probe.ok());
    // A declaration without arguments must be refused, which shows that the tool has set some. The
    // refusal closes the channel, hence the separate probe: channel_ is still needed.
    EXPECT_FALSE((*probe)->DeclareQueue(ordered_queue_, false, true, false, false).ok());
  }
  // Succeeds only if the arguments equal the plugin's, which completes the check above.
  DeclareOrderedQueue(BrokerQueueType::kClassic);

  const auto all = Run({"dead", "replay", "--all"});
  EXPECT_EQ(all.exit_status, 0) << all.stderr_text;
  // Three jobs were left: "u1" and the unreadable text go to the job queue, "o2" to the ordered
  // queue. The job queue has no endpoint behind its name.
  EXPECT_EQ(all.stdout_text,
            "replayed 3 jobs\n"
            "  eventos_webhooks: 2\n"
            "  " +
                ordered_queue_ + " (http://127.0.0.1:9/hook): 1\n");
  // "o1" from the first replay and "o2" from the second.
  EXPECT_EQ(::whk::testing::ReadQueueCounts(*broker_, ordered_queue_),
            (::whk::testing::QueueCounts{2, 0}));
  EXPECT_EQ(::whk::testing::ReadQueueCounts(*broker_, std::string(kJobQueueName)),
            (::whk::testing::QueueCounts{2, 0}));
  EXPECT_EQ(::whk::testing::ReadQueueCounts(*broker_, std::string(kDeadQueueName)),
            (::whk::testing::QueueCounts{0, 0}));
  const auto ordered = Run({"peek", "--queue", ordered_queue_});
  EXPECT_NE(ordered.stdout_text.find("event o1"), std::string::npos) << ordered.stdout_text;
  // The later replay has put its job behind the one already waiting.
  EXPECT_LT(ordered.stdout_text.find("event o1"), ordered.stdout_text.find("event o2"));
  const auto plain = Run({"peek"});
  EXPECT_NE(plain.stdout_text.find("event u1"), std::string::npos) << plain.stdout_text;
  // The unreadable job has been moved as it was and is shown with a note.
  EXPECT_NE(plain.stdout_text.find("(not a readable job)"), std::string::npos);
}

// A replayed job is published mandatory and confirmed before its dead letter is removed: when
// the job queue refuses it, the replay stops with the count so far and the broker still holds
// every dead job.
TEST_F(JobsToolTest, ReplayRemovesADeadJobOnlyOnceItsCopyIsConfirmed) {
  // The job queue already exists from SetUp, so what fails below is the publishing and not a
  // missing queue.
  DeclareDeadQueue();
  for (const char* event : {"a", "b"}) Publish(kDeadQueueName, StoredJobText(event));
  {
    ::whk::testing::RefusingPolicy refuse(*broker_, std::string(kJobQueueName));
    // Without the policy in force the replay would succeed and the checks below would say nothing.
    // It lasts until the end of this block, which is what lets the final replay through.
    ASSERT_TRUE(refuse.ok());
    const auto refused = Run({"dead", "replay", "--all"});
    EXPECT_EQ(refused.exit_status, 1);
    // The count in the message tells the operator how many jobs had moved before the stop; here
    // the first one is refused, so it is 0.
    EXPECT_EQ(refused.stderr_text,
              "webhooks-jobs: publish job (0 replayed before): the broker refused the message "
              "(basic.nack)\n");
  }
  // Both jobs are back, including the one whose copy was refused.
  EXPECT_EQ(::whk::testing::ReadQueueCounts(*broker_, std::string(kDeadQueueName)),
            (::whk::testing::QueueCounts{2, 0}));
  EXPECT_EQ(::whk::testing::ReadQueueCounts(*broker_, std::string(kJobQueueName)),
            (::whk::testing::QueueCounts{0, 0}));
  // The same command again completes the work, so a stopped replay can be repeated.
  const auto replayed = Run({"dead", "replay", "--all"});
  EXPECT_EQ(replayed.stdout_text, "replayed 2 jobs\n") << replayed.stderr_text;
  EXPECT_EQ(Count(kJobQueueName), 2u);
}

// The command dials the configured nodes as the plugin does: a dead first node is skipped.
TEST_F(JobsToolTest, DialsTheNodesInTurn) {
  // With nodes set, the host and port in url are not dialed, but its virtual host still counts: it
  // is the one where channel_ publishes. Port 1 on the local host stands for the dead node.
  dir_.WriteFile("webhooks.yaml", "rabbitmq:\n  user: " + broker_->user +
                                      "\n  pass: " + broker_->pass +
                                      "\n  url: ignored:1/whk-tests\n  nodes: ['127.0.0.1:1', '" +
                                      broker_->hostport + "']\n");
  Publish(kJobQueueName, StoredJobText("n"));
  const auto stats = Run({"stats"});
  EXPECT_EQ(stats.exit_status, 0) << stats.stderr_text;
  // Compares the start of the output alone; the lines for the other queues do not matter here.
  EXPECT_EQ(stats.stdout_text.rfind("waiting:  1 (consumers: 0)\n", 0), 0u) << stats.stdout_text;
}

// The id shown for a stored job is tied to the job as stored: the same event with another body
// is another webhook.
TEST_F(JobsToolTest, WebhookIdsFollowTheStoredJob) {
  // Changes the body and nothing else, so that a difference between the two ids can come from the
  // body alone.
  Result<Message> decoded = DecodeMessage(StoredJobText("same"));
  ASSERT_TRUE(decoded.ok());
  decoded->Body = "another body";
  const std::string other = EncodeMessage(*decoded);
  Publish(kJobQueueName, StoredJobText("same"));
  Publish(kJobQueueName, other);
  const auto peek = Run({"peek", "--json"});
  EXPECT_EQ(peek.exit_status, 0) << peek.stderr_text;
  const std::string first = WebhookId(StoredJobText("same"));
  const std::string second = WebhookId(other);
  EXPECT_NE(first, second);
  // Id and event stand next to each other in the output, so one search ties the id to its job.
  EXPECT_NE(peek.stdout_text.find("{\"id\":\"" + first + "\",\"event\":\"same\""),
            std::string::npos)
      << peek.stdout_text;
  EXPECT_NE(peek.stdout_text.find("{\"id\":\"" + second + "\",\"event\":\"same\""),
            std::string::npos)
      << peek.stdout_text;
}

TEST_F(JobsToolTest, FailuresAreClearAndNeverShowThePassword) {
  // SetUp has deleted the dead queue, so this is the case where the tool adds its hint about the
  // setting.
  const auto no_dead = Run({"dead", "list"});
  EXPECT_EQ(no_dead.exit_status, 1);
  EXPECT_EQ(no_dead.stderr_text,
            "webhooks-jobs: queue eventos_webhooks.dead does not exist (is rabbitmq.deadLetters "
            "on?)\n");

  // These arguments are checked after connecting, so the configuration has to be good at this
  // point. The usage text follows the message, and the check covers just the beginning.
  const auto usage = Run({"dead", "replay"});
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_EQ(usage.stderr_text.find("webhooks-jobs: dead replay wants --id ID or --all\n"), 0u);

  // Comes last because it leaves a file with which no command can connect.
  WriteConfig("wrong-pass-7731");
  const auto refused = Run({"stats"});
  EXPECT_EQ(refused.exit_status, 1);
  // The rest of the message depends on the broker, so the prefix is compared and the full text is
  // searched for the password.
  EXPECT_EQ(refused.stderr_text.find("webhooks-jobs: dial rabbitmq: "), 0u) << refused.stderr_text;
  EXPECT_EQ(refused.stderr_text.find("wrong-pass-7731"), std::string::npos) << refused.stderr_text;
}

// check-config reads the file through the plugin's own reader: for every bad file it prints
// exactly what the real plugin prints instead of its handshake line (plus a line end), with
// exit status 1, and never a secret.
TEST_F(JobsToolTest, CheckConfigRefusesWhatThePluginRefusesWithItsMessage) {
  // Has the right prefix but is not base64, so it is refused; the check at the end makes sure that
  // the error does not quote it.
  constexpr char kBadSecret[] = "whsec_not-base64-but-secret!!";
  struct Case {
    const char* name;
    std::optional<std::string> yaml;  // none: no file at all
    // Empty when the exact wording is not pinned down; then the tool and the plugin still have to
    // agree.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt,
       "No se pudo abrir el archivo de configuración: open webhooks.yaml: no such file or "
       "directory"},
      {"empty file", "", "No se pudo decodificar la configuración: EOF"},
      {"bad opt-in value", "rabbitmq:\n  url: a\n  queueType: Quorum\n",
       "No se pudo decodificar la configuración: yaml: unmarshal errors:\n  line 3: invalid "
       "value !!str `Quorum` for rabbitmq.queueType: want classic or quorum"},
      {"malformed secret",
       std::string("targets:\n- endpoint: http://a/\n  signing:\n    secret: '") + kBadSecret +
           "'\n",
       "No se pudo decodificar la configuración: yaml: unmarshal errors:\n  line 4: "
       "signing.secret: must be whsec_ followed by base64 key bytes"},
      {"unset secret variable",
       "targets:\n- endpoint: http://a/\n  signing:\n    secretEnv: WHK_NOT_SET_FOR_THE_TOOL\n",
       "No se pudo decodificar la configuración: yaml: unmarshal errors:\n  line 4: "
       "signing.secretEnv: environment variable \"WHK_NOT_SET_FOR_THE_TOOL\" is not set"},
      {"syntax", "targets: [\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::whk::testing::TempDir dir;
    if (c.yaml) dir.WriteFile("webhooks.yaml", *c.yaml);
    ::whk::testing::ProcessOptions plugin;
    // Runs the real plugin on the same file, so the expected text is what the plugin says and not
    // a copy that could fall behind.
    plugin.argv = {WEBHOOKS_BINARY_DIR "/webhooks"};
    // The plugin takes webhooks.yaml from its working directory, whereas the tool below is pointed
    // there with --dir.
    plugin.working_dir = dir.path();
    plugin.extra_env = {{"TMPDIR", dir.path()}};
    plugin.removed_env = {"WHK_NOT_SET_FOR_THE_TOOL"};
    const auto started = ::whk::testing::RunProcess(plugin);
    EXPECT_EQ(started.exit_status, 1) << started.stdout_text;
    if (!c.message.empty()) {
      EXPECT_EQ(started.stdout_text, c.message);
    }

    // Both forms carry the same message: plain with a line end added, or as a JSON string.
    for (const bool json : {false, true}) {
      ::whk::testing::ProcessOptions check;
      check.argv = {WEBHOOKS_BINARY_DIR "/webhooks-jobs", "--dir", dir.path(), "check-config"};
      if (json) check.argv.push_back("--json");
      check.removed_env = {"WHK_NOT_SET_FOR_THE_TOOL"};
      const auto checked = ::whk::testing::RunProcess(check);
      EXPECT_EQ(checked.exit_status, 1);
      EXPECT_EQ(checked.stdout_text,
                json ? "{\"ok\":false,\"message\":" + Json(started.stdout_text) + "}\n"
                     : started.stdout_text + "\n");
      // For check-config a bad file is the result asked for, so it goes to standard output and
      // standard error stays empty.
      EXPECT_EQ(checked.stderr_text, "");
      EXPECT_EQ(checked.stdout_text.find("not-base64-but-secret"), std::string::npos);
    }
  }
}

TEST_F(JobsToolTest, CheckConfigSummarisesAGoodFileWithoutSecrets) {
  // Nothing is dialed: the broker password need not be the node's.
  const std::string broker_password = "broker-pass-2209";
  // The file puts a secret in every place that can hold one: the endpoint, a header, the signing
  // key and the broker password.
  dir_.WriteFile("webhooks.yaml",
                 "targets:\n- endpoint: http://user:" + std::string(kEndpointPassword) +
                     "@127.0.0.1:9/hook\n  expectCode: 200\n  headers: {X-Key: header-secret}\n"
                     "  events: [alta, baja]\n  signing:\n    secretEnv: WHK_TOOL_SECRET\n"
                     "rabbitmq:\n  user: " +
                     broker_->user + "\n  pass: " + broker_password +
                     "\n  url: " + broker_->test_vhost_url() + "\n  publisher: shared\n");
  ::whk::testing::ProcessOptions check;
  // Started without Run, which does not offer a way to set a variable.
  check.argv = {WEBHOOKS_BINARY_DIR "/webhooks-jobs", "--dir", dir_.path(), "check-config"};
  // check-config reads the signing secrets, unlike the queue commands, so the variable has to hold
  // a well-formed key for the file to pass.
  check.extra_env = {{"WHK_TOOL_SECRET", "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo"}};
  const auto checked = ::whk::testing::RunProcess(check);
  EXPECT_EQ(checked.exit_status, 0) << checked.stderr_text;
  EXPECT_EQ(checked.stdout_text,
            "configuration is valid\n"
            "target 1: http://127.0.0.1:9/hook  expect 200  events: alta, baja  signed\n"
            "broker: amqp://" +
                broker_->user + ":***@" + broker_->test_vhost_url() +
                "/\n"
                "opt-in keys in force: targets[].signing: 1 of 1 targets, "
                "rabbitmq.publisher: shared\n");
  // The key is searched for without its prefix, so that a partly shown key would be found too.
  for (const std::string& secret :
       {std::string(kEndpointPassword), std::string("header-secret"),
        std::string("MfUB1a5RAKbbLzoQBX0NTYUYj5MlDvLh"), broker_password}) {
    EXPECT_EQ(checked.stdout_text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(checked.stderr_text.find(secret), std::string::npos) << secret;
  }
}

// --connect dials every configured address and reports each; it fails only when none answers.
TEST_F(JobsToolTest, CheckConfigConnectReportsEachNode) {
  // The first address has nothing to connect to and the second is the test node, so the password
  // decides whether one of the two works.
  const auto write = [&](const std::string& pass) {
    dir_.WriteFile("webhooks.yaml", "rabbitmq:\n  user: " + broker_->user + "\n  pass: " + pass +
                                        "\n  url: ignored:1/whk-tests\n  nodes: ['127.0.0.1:1', '" +
                                        broker_->hostport + "']\n");
  };
  // The virtual host comes from url and is joined to each node's address; the password is shown as
  // ***.
  const std::string refused = "connect amqp://" + broker_->user + ":***@127.0.0.1:1/whk-tests/: ";
  const std::string live =
      "connect amqp://" + broker_->user + ":***@" + broker_->hostport + "/whk-tests/: ";

  write(broker_->pass);
  // Status 0 although the first node fails: one working address is enough.
  const auto good = Run({"check-config", "--connect"});
  EXPECT_EQ(good.exit_status, 0) << good.stdout_text << good.stderr_text;
  // The line end in front makes sure that the report starts a line of its own.
  EXPECT_NE(good.stdout_text.find("\n" + refused + "failed: "), std::string::npos)
      << good.stdout_text;
  EXPECT_NE(good.stdout_text.find("\n" + live + "connected\n"), std::string::npos)
      << good.stdout_text;
  const auto json = Run({"--json", "check-config", "--connect"});
  EXPECT_EQ(json.exit_status, 0);
  EXPECT_NE(json.stdout_text.find(",\"connect\":[{\"broker\":"), std::string::npos)
      << json.stdout_text;
  EXPECT_NE(json.stdout_text.find("/whk-tests/\",\"connected\":true}]}\n"), std::string::npos)
      << json.stdout_text;

  // Now the first address fails at the connection and the second at the login, so none is left and
  // the status is 1.
  write("wrong-pass-4417");
  const auto bad = Run({"check-config", "--connect"});
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_NE(bad.stdout_text.find(live + "failed: "), std::string::npos) << bad.stdout_text;
  EXPECT_EQ(bad.stdout_text.find("wrong-pass-4417"), std::string::npos) << bad.stdout_text;
  // Failed connections are part of the report on standard output.
  EXPECT_EQ(bad.stderr_text, "");
}

// Over TLS: every command dials the node's TLS listener (stats here), check-config shows the
// TLS settings and connects over TLS, a file it cannot use is named, and verify: false warns.
TEST_F(JobsToolTest, CommandsAndCheckConfigWorkOverTls) {
  // A node without a TLS listener fails the test; it is not skipped without notice.
  ASSERT_FALSE(broker_->tls_hostport.empty()) << "the node has no TLS listener";
  // `extra` is appended directly behind keyFile, so its lines need the four spaces that make them
  // part of the tls mapping.
  const auto write = [&](const std::string& key_file, const std::string& extra) {
    dir_.WriteFile("webhooks.yaml",
                   "rabbitmq:\n  user: " + broker_->user + "\n  pass: " + broker_->pass +
                       "\n  url: amqps://" + broker_->tls_hostport +
                       "/whk-tests\n  tls:\n    caFile: " + broker_->tls_file("ca.pem") +
                       "\n    certFile: " + broker_->tls_file("client.pem") +
                       "\n    keyFile: " + key_file + "\n" + extra);
  };
  write(broker_->tls_file("client.key"), "");
  // Published over the fixture's own connection and read by the tool through the TLS listener of
  // the same node.
  for (const char* event : {"1", "2"}) Publish(kJobQueueName, StoredJobText(event));
  const auto stats = Run({"stats"});
  EXPECT_EQ(stats.exit_status, 0) << stats.stderr_text;
  EXPECT_EQ(stats.stdout_text.substr(0, stats.stdout_text.find('\n')),
            "waiting:  2 (consumers: 0)");

  const std::string address =
      "amqps://" + broker_->user + ":***@" + broker_->tls_hostport + "/whk-tests/";
  const auto check = Run({"check-config", "--connect"});
  EXPECT_EQ(check.exit_status, 0) << check.stdout_text << check.stderr_text;
  EXPECT_NE(check.stdout_text.find("broker: " + address + "\n"), std::string::npos)
      << check.stdout_text;
  EXPECT_NE(check.stdout_text.find("rabbitmq.tls: on, caFile " + broker_->tls_file("ca.pem") +
                                   ", client certificate"),
            std::string::npos)
      << check.stdout_text;
  EXPECT_NE(check.stdout_text.find("\nconnect " + address + ": connected\n"), std::string::npos)
      << check.stdout_text;

  // Nothing creates this file. The name ends up in the messages, which the checks below compare.
  const std::string missing = dir_.path() + "/missing.key";
  write(missing, "");
  // Runs without --connect: the missing key file is found without dialing.
  const auto unusable = Run({"check-config"});
  EXPECT_EQ(unusable.exit_status, 1);
  EXPECT_EQ(unusable.stdout_text,
            "rabbitmq.tls: TLS key file \"" + missing + "\": no such file or directory\n");
  // A queue command hits the same problem when it connects and reports it on standard error.
  const auto dial = Run({"stats"});
  EXPECT_NE(dial.exit_status, 0);
  EXPECT_NE(dial.stderr_text.find("rabbitmq.tls: TLS key file \"" + missing +
                                  "\": no such file or directory"),
            std::string::npos)
      << dial.stderr_text;

  write(broker_->tls_file("client.key"), "    verify: false\n    serverName: other.example\n");
  const auto unverified = Run({"check-config", "--connect"});
  EXPECT_EQ(unverified.exit_status, 0) << unverified.stdout_text;
  // The warning has to be the first line, ahead of the summary.
  EXPECT_EQ(unverified.stdout_text.rfind(std::string(kUnverifiedTlsWarning) + "\n", 0), 0u)
      << unverified.stdout_text;
  EXPECT_NE(unverified.stdout_text.find("\nconnect " + address + ": connected\n"),
            std::string::npos)
      << unverified.stdout_text;
}

// Run puts --dir in front, so this also shows that both options work after another one. Neither
// makes the tool read the file or dial.
TEST_F(JobsToolTest, HelpAndVersion) {
  const auto version = Run({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.stdout_text, "webhooks-jobs " + std::string(ProjectVersion()) + "\n");
  const auto help = Run({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.stdout_text.rfind("usage: webhooks-jobs ", 0), 0u);
  EXPECT_NE(help.stdout_text.find("check-config [--connect]"), std::string::npos);
  EXPECT_EQ(help.stderr_text, "");
}

// On a terminal, replay and purge draw one progress line in place instead of the every-100
// lines on standard error; --json keeps its output as it is elsewhere.
TEST_F(JobsToolTest, ProgressLineOnATerminal) {
  // 150 jobs, as in the test without a terminal, so the two ways of reporting can be compared.
  DeclareDeadQueue();
  for (int i = 0; i < 150; ++i) Publish(kDeadQueueName, StoredJobText(std::to_string(i)));
  const auto replay = RunOnTerminal({"dead", "replay", "--all"});
  EXPECT_EQ(replay.exit_status, 0) << replay.stdout_text;
  const std::string& shown = replay.stdout_text;
  // The live line starts with a carriage return, which lets the next one overwrite it. 1 of 150 is
  // 0.67 percent and is shown as 0, so the figure is rounded down.
  EXPECT_EQ(shown.rfind("\rreplay: 1/150 (0%), ", 0), 0u) << shown;
  // Searches from the end because the line is drawn many times; the last drawing is the finished
  // one.
  const size_t last = shown.rfind("\rreplay: 150/150 (100%), ");
  ASSERT_NE(last, std::string::npos) << shown;
  EXPECT_NE(shown.find(", done in ", last), std::string::npos) << shown;
  // The terminal ends lines with CR LF, so the step back by one takes in the CR. What follows the
  // live line must be the result and nothing else.
  EXPECT_EQ(shown.substr(shown.find('\n', last) - 1), "\r\nreplayed 150 jobs\r\n");
  // The live line replaces the reports on standard error, which would show up here as both streams
  // share the terminal.
  EXPECT_EQ(shown.find("dead jobs looked at"), std::string::npos) << shown;
  EXPECT_EQ(Count(kJobQueueName), 150u);

  for (const char* event : {"x", "y", "z"}) Publish(kDeadQueueName, StoredJobText(event));
  const auto purge = RunOnTerminal({"dead", "purge"});
  EXPECT_EQ(purge.exit_status, 0) << purge.stdout_text;
  // A purge reports once before the first job is gone, so there is no rate yet and no time left to
  // estimate.
  EXPECT_EQ(purge.stdout_text.rfind("\rpurge: 0/3 (0%), -/s, time left unknown", 0), 0u)
      << purge.stdout_text;
  EXPECT_NE(purge.stdout_text.find("\rpurge: 3/3 (100%), "), std::string::npos)
      << purge.stdout_text;
  EXPECT_TRUE(purge.stdout_text.ends_with("\r\npurged 3 dead jobs\r\n")) << purge.stdout_text;

  Publish(kDeadQueueName, StoredJobText("j"));
  const auto json = RunOnTerminal({"--json", "dead", "purge"});
  // The full output is compared: with --json there is no progress line even on a terminal, and the
  // CR is the terminal's.
  EXPECT_EQ(json.stdout_text, "{\"purged\":1}\r\n");
}

}  // namespace
}  // namespace whk
