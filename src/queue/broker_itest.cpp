// Against the private RabbitMQ node: dialling, negotiation, channels, the job queue, the
// error texts, heartbeats and the end of a delivery stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "queue/broker_address.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"
#include "queue/broker_error.h"
#include "queue/consumer_tag.h"
#include "support/silent_listener.h"
#include "support/test_broker.h"

namespace whk {
namespace {

using namespace std::chrono_literals;

using ::whk::testing::SilentListener;

class BrokerTest : public ::testing::Test {
 protected:
  BrokerAddress Address() const {
    return BrokerAddress::Build(broker_->user, broker_->pass, broker_->test_vhost_url());
  }

  std::unique_ptr<BrokerConnection> MustDial(const DialSettings& settings = DialSettings()) {
    Result<std::unique_ptr<BrokerConnection>> connection = DialBroker(Address(), settings);
    EXPECT_TRUE(connection.ok()) << connection.error().text();
    return connection.ok() ? std::move(connection).value() : nullptr;
  }

  std::unique_ptr<BrokerChannel> MustOpen(BrokerConnection& connection) {
    Result<std::unique_ptr<BrokerChannel>> channel = OpenBrokerChannel(connection);
    EXPECT_TRUE(channel.ok()) << channel.error().text();
    return channel.ok() ? std::move(channel).value() : nullptr;
  }

  // Starts each test that uses the job queue from no queue at all.
  void ResetJobQueue() {
    auto connection = MustDial();
    ASSERT_NE(connection, nullptr);
    auto channel = MustOpen(*connection);
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(channel->DeleteQueue(kJobQueueName).ok());
    EXPECT_FALSE(channel->Close());
    EXPECT_FALSE(connection->Close());
  }

  // Messages waiting in the job queue (declaring it when missing).
  uint32_t JobQueueDepth() {
    auto connection = MustDial();
    auto channel = MustOpen(*connection);
    Result<QueueDeclaration> declared =
        channel->DeclareQueue(kJobQueueName, false, true, false, false);
    EXPECT_TRUE(declared.ok()) << declared.error().text();
    return declared.ok() ? declared->message_count : 0;
  }

  void SetUp() override {
    broker_ = ::whk::testing::FindTestBroker();
    ASSERT_NE(broker_, nullptr)
        << "WEBHOOKS_TEST_AMQP_URL is not set; start a node first: "
           "eval \"$(scripts/rabbitmq-node.sh start)\" (scripts/test.sh does this)";
    // Every test here opens connections on the test virtual host, and tests in other
    // processes count those connections or use the job queue: one at a time.
    lock_ = std::make_unique<::whk::testing::BrokerQueueLock>(*broker_);
  }

  const ::whk::testing::TestBroker* broker_ = nullptr;
  std::unique_ptr<::whk::testing::BrokerQueueLock> lock_;
};

TEST_F(BrokerTest, DialNegotiatesTheBrokersLimitsAndClosesInOrder) {
  auto connection = MustDial();
  ASSERT_NE(connection, nullptr);
  // RabbitMQ proposes channel_max 2047, frame_max 131072, heartbeat 60; we propose 10 s.
  EXPECT_EQ(connection->limits().channel_max, 2047);
  EXPECT_EQ(connection->limits().frame_max, 131072u);
  EXPECT_EQ(connection->limits().heartbeat_seconds, 10);

  auto channel = MustOpen(*connection);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->number(), 1);
  EXPECT_FALSE(CloseChannel(*channel));
  EXPECT_EQ(CloseChannel(*channel).text(), NotOpenError().text());
  EXPECT_EQ(channel->Publish("", "x", {}, "body").text(), NotOpenError().text());

  // A second channel on the same connection takes the next number.
  auto second = MustOpen(*connection);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->number(), 2);

  EXPECT_FALSE(CloseConnection(*connection));
  EXPECT_FALSE(connection->is_open());
  EXPECT_EQ(CloseConnection(*connection).text(), NotOpenError().text());
  EXPECT_EQ(CloseChannel(*second).text(), NotOpenError().text());
  EXPECT_EQ(OpenBrokerChannel(*connection).error().text(), NotOpenError().text());
}

TEST_F(BrokerTest, HeartbeatProposalIsLoweredToTheClientsValue) {
  DialSettings settings;
  settings.heartbeat = 3s;
  auto connection = MustDial(settings);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->limits().heartbeat_seconds, 3);
}

struct DialFailureCase {
  const char* name;
  enum Kind {
    kWrongPassword,
    kUnknownVhost,
    kVhostWithDoubleSlash,
    kRefusedPort,
    kSpaceInPassword,
    kSilentPeer,
  } kind;
};

class DialFailureTest : public BrokerTest, public ::testing::WithParamInterface<DialFailureCase> {};

TEST_P(DialFailureTest, FailsWithTheExactTextAndLeavesNothingOpen) {
  std::string expected;
  BrokerAddress address = Address();
  DialSettings settings;
  SilentListener listener;
  const std::string listener_hostport = "127.0.0.1:" + std::to_string(listener.port());
  switch (GetParam().kind) {
    case DialFailureCase::kWrongPassword:
      address = BrokerAddress::Build(broker_->user, "wrong-secret", broker_->hostport);
      expected = "Exception (403) Reason: \"username or password not allowed\"";
      break;
    case DialFailureCase::kUnknownVhost:
      // "/nosuch" makes the virtual host "nosuch/"; the broker answers 530 NOT_ALLOWED.
      address = BrokerAddress::Build(broker_->user, broker_->pass, broker_->hostport + "/nosuch");
      expected = "Exception (403) Reason: \"no access to this vhost\"";
      break;
    case DialFailureCase::kVhostWithDoubleSlash:
      // "/whk-tests/" makes "whk-tests//", which does not exist; "/whk-tests" is fine.
      address = BrokerAddress::Build(broker_->user, broker_->pass, broker_->test_vhost_url() + "/");
      expected = "Exception (403) Reason: \"no access to this vhost\"";
      break;
    case DialFailureCase::kRefusedPort:
      listener.Close();
      address = BrokerAddress::Build("guest", "wrong-secret", listener_hostport);
      expected = "connect tcp " + listener_hostport + ": connection refused";
      break;
    case DialFailureCase::kSpaceInPassword:
      address = BrokerAddress::Build("guest", "wrong secret", broker_->hostport);
      expected = "URI must not contain whitespace";
      break;
    case DialFailureCase::kSilentPeer:
      address = BrokerAddress::Build("guest", "wrong-secret", listener_hostport);
      settings.handshake_timeout = 300ms;
      expected = "Exception (501) Reason: \"i/o timeout\"";
      break;
  }
  Result<std::unique_ptr<BrokerConnection>> connection = DialBroker(address, settings);
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error().text(), expected);
  EXPECT_EQ(connection.error().text().find("wrong-secret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DialFailureTest,
    ::testing::Values(DialFailureCase{"WrongPassword", DialFailureCase::kWrongPassword},
                      DialFailureCase{"UnknownVhost", DialFailureCase::kUnknownVhost},
                      DialFailureCase{"VhostWithDoubleSlash",
                                      DialFailureCase::kVhostWithDoubleSlash},
                      DialFailureCase{"RefusedPort", DialFailureCase::kRefusedPort},
                      DialFailureCase{"SpaceInPassword", DialFailureCase::kSpaceInPassword},
                      DialFailureCase{"SilentPeer", DialFailureCase::kSilentPeer}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrokerTest, PeerThatHangsUpBeforeStartIsA501WithTheNetworkText) {
  SilentListener listener;
  std::thread peer([&] {
    // Reads the protocol header, then hangs up without a word.
    const UniqueFd fd(::accept(listener.fd(), nullptr, nullptr));
    char header[8];
    size_t got = 0;
    while (fd && got < sizeof header) {
      const ssize_t n = ::read(fd.get(), header + got, sizeof header - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    EXPECT_EQ(std::string(header, got), std::string("AMQP\0\0\x09\x01", 8));
  });
  Result<std::unique_ptr<BrokerConnection>> connection =
      DialBroker(BrokerAddress::Build("u", "p", "127.0.0.1:" + std::to_string(listener.port())));
  peer.join();
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error().text(),
            "Exception (501) Reason: \"connection closed unexpectedly\"");
}

TEST_F(BrokerTest, QueueWithOtherFlagsFailsWith406AndClosesTheChannel) {
  ResetJobQueue();
  {
    auto connection = MustDial();
    auto channel = MustOpen(*connection);
    ASSERT_TRUE(channel->DeclareQueue(kJobQueueName, false, /*durable=*/false, false, false).ok());
    EXPECT_FALSE(CloseChannel(*channel));
    EXPECT_FALSE(CloseConnection(*connection));
  }
  auto connection = MustDial();
  auto channel = MustOpen(*connection);
  Result<std::string> declared = DeclareJobQueue(*channel);
  ASSERT_FALSE(declared.ok());
  EXPECT_EQ(declared.error().text().rfind("Exception (406) Reason: \"PRECONDITION_FAILED - "
                                          "inequivalent arg 'durable' for queue "
                                          "'eventos_webhooks'",
                                          0),
            0u)
      << declared.error().text();
  EXPECT_FALSE(channel->is_open());
  EXPECT_EQ(CloseChannel(*channel).text(), NotOpenError().text());
  // The connection survived the channel's end and still closes orderly.
  EXPECT_TRUE(connection->is_open());
  EXPECT_FALSE(CloseConnection(*connection));
  ResetJobQueue();
}

TEST_F(BrokerTest, PublishedJobArrivesWithOnlyContentTypeAndDeliveryMode) {
  ResetJobQueue();
  auto connection = MustDial();
  auto channel = MustOpen(*connection);
  Result<std::string> queue = DeclareJobQueue(*channel);
  ASSERT_TRUE(queue.ok()) << queue.error().text();
  EXPECT_EQ(*queue, "eventos_webhooks");

  // An empty body, a small one, and one larger than frame_max - 8 (several body frames).
  std::string large(300000, 'x');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  const std::string bodies[] = {"", "{\"idevento\":\"1\"}", large};
  PublishProperties properties;
  properties.content_type = "text/plain";
  properties.delivery_mode = 2;
  for (const std::string& body : bodies) {
    EXPECT_FALSE(channel->Publish("", *queue, properties, body));
  }

  ASSERT_FALSE(channel->Qos(0, 1, false));
  const std::string tag = NextConsumerTag();
  Result<std::string> consumer = channel->Consume(*queue, tag);
  ASSERT_TRUE(consumer.ok()) << consumer.error().text();
  EXPECT_EQ(*consumer, tag);
  for (const std::string& body : bodies) {
    Result<Delivery> delivery = channel->NextDelivery();
    ASSERT_TRUE(delivery.ok()) << delivery.error().text();
    EXPECT_EQ(delivery->body.size(), body.size());
    EXPECT_EQ(delivery->body, body);
    EXPECT_EQ(delivery->content_type, "text/plain");
    EXPECT_EQ(delivery->delivery_mode, 2);
    EXPECT_FALSE(delivery->has_other_properties);
    EXPECT_EQ(delivery->exchange, "");
    EXPECT_EQ(delivery->routing_key, "eventos_webhooks");
    EXPECT_EQ(delivery->consumer_tag, tag);
    EXPECT_FALSE(delivery->redelivered);
    EXPECT_FALSE(channel->Ack(delivery->delivery_tag));
  }
  EXPECT_FALSE(CloseChannel(*channel));
  EXPECT_FALSE(CloseConnection(*connection));
  EXPECT_EQ(JobQueueDepth(), 0u);
}

// Publisher confirms: a confirmed publish has reached its queue, with its headers; several
// publishes and waits in a row each settle; a publish the broker cannot route to an
// exchange closes the channel, and the wait reports the broker's text; a refused publish
// (basic.nack) fails its wait only. Queue arguments reach
// the broker (a queue declared with a message TTL drops its message).
TEST_F(BrokerTest, ConfirmedPublishesCarryHeadersAndFailuresAreReported) {
  const std::string queue = "whk-confirm-test";
  auto connection = MustDial();
  auto channel = MustOpen(*connection);
  channel->DeleteQueue(queue).IgnoreError();
  ASSERT_TRUE(channel
                  ->DeclareQueue(queue, false, true, false, false,
                                 {{"x-message-ttl", int64_t{60000}},
                                  {"x-dead-letter-exchange", std::string()}})
                  .ok());
  ASSERT_FALSE(channel->SelectConfirms());
  PublishProperties properties;
  properties.delivery_mode = 2;
  properties.headers = {{"x-n", int64_t{7}}, {"x-t", std::string("seven")}, {"x-b", true}};
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(channel->Publish("", queue, properties, "job " + std::to_string(i)));
    ASSERT_FALSE(channel->WaitForConfirms());
  }
  Result<QueueDeclaration> declared = channel->DeclareQueue(queue, true, false, false, false);
  ASSERT_TRUE(declared.ok()) << declared.error().text();
  EXPECT_EQ(declared->message_count, 3u);
  ASSERT_TRUE(channel->Consume(queue, "confirm-test").ok());
  Result<Delivery> delivery = channel->NextDelivery();
  ASSERT_TRUE(delivery.ok()) << delivery.error().text();
  EXPECT_EQ(delivery->body, "job 0");
  EXPECT_EQ(FieldInt(delivery->headers, "x-n"), 7);
  EXPECT_EQ(FieldText(delivery->headers, "x-t"), "seven");
  EXPECT_TRUE(delivery->has_other_properties);
  EXPECT_FALSE(channel->Ack(delivery->delivery_tag));

  // A declaration with other arguments is refused: the arguments reached the broker.
  const Error other =
      channel->DeclareQueue(queue, false, true, false, false, {{"x-message-ttl", int64_t{1000}}})
          .error();
  EXPECT_NE(other.text().find("inequivalent arg 'x-message-ttl'"), std::string::npos)
      << other.text();
  auto second = MustOpen(*connection);
  ASSERT_FALSE(second->SelectConfirms());
  ASSERT_FALSE(second->Publish("no-such-exchange", queue, properties, "x"));
  const Error lost = second->WaitForConfirms();
  EXPECT_NE(lost.text().find("Exception (404) Reason: \"NOT_FOUND - no exchange "
                             "'no-such-exchange'"),
            std::string::npos)
      << lost.text();
  EXPECT_EQ(second->WaitForConfirms().text(), NotOpenError().text());
  // A full queue that refuses new messages makes the broker answer basic.nack.
  const std::string full = "whk-confirm-full";
  auto third = MustOpen(*connection);
  third->DeleteQueue(full).IgnoreError();
  ASSERT_TRUE(third
                  ->DeclareQueue(
                      full, false, false, false, true,
                      {{"x-max-length", int64_t{0}}, {"x-overflow", std::string("reject-publish")}})
                  .ok());
  ASSERT_FALSE(third->SelectConfirms());
  ASSERT_FALSE(third->Publish("", full, properties, "x"));
  EXPECT_EQ(third->WaitForConfirms().text(), "the broker refused the message (basic.nack)");
  // The channel stays usable, and a later publish is settled on its own.
  ASSERT_FALSE(third->Publish("", queue, properties, "after the nack"));
  EXPECT_FALSE(third->WaitForConfirms());
  third->DeleteQueue(full).IgnoreError();
  EXPECT_FALSE(CloseChannel(*third));
  auto cleanup = MustOpen(*connection);
  cleanup->DeleteQueue(queue).IgnoreError();
  EXPECT_FALSE(CloseChannel(*cleanup));
  EXPECT_FALSE(CloseConnection(*connection));
}

// A confirm that arrived before the wait began counts even when the caller's deadline has
// passed by then: the frames already received are read before a time limit is reported, in
// both forms of the wait.
TEST_F(BrokerTest, ConfirmThatArrivedBeforeALateWaitCounts) {
  const std::string queue = "whk-late-confirm-test";
  auto connection = MustDial();
  auto channel = MustOpen(*connection);
  channel->DeleteQueue(queue).IgnoreError();
  ASSERT_TRUE(channel->DeclareQueue(queue, false, false, false, true).ok());
  ASSERT_FALSE(channel->SelectConfirms());
  PublishProperties properties;
  ASSERT_FALSE(channel->Publish("", queue, properties, "one"));
  std::this_thread::sleep_for(300ms);  // the confirm is in the socket by now
  const auto passed = std::chrono::steady_clock::now() - 1ms;
  EXPECT_FALSE(channel->WaitForConfirms(passed));
  ASSERT_FALSE(channel->Publish("", queue, properties, "two"));
  std::this_thread::sleep_for(300ms);
  Result<bool> confirmed = channel->WaitForConfirmsUntil(passed);
  ASSERT_TRUE(confirmed.ok()) << confirmed.error().text();
  EXPECT_TRUE(*confirmed);
  EXPECT_TRUE(channel->is_open());
  ASSERT_FALSE(channel->DeleteQueue(queue).error());
  EXPECT_FALSE(CloseChannel(*channel));
  EXPECT_FALSE(CloseConnection(*connection));
}

// The broker drops a connection that stays silent for about two heartbeat intervals. Here
// the caller holds a delivery unacknowledged and makes no library call for more than three
// intervals; the connection's own heartbeat task keeps it open, so the ack still lands and
// the job is gone afterwards.
TEST_F(BrokerTest, HeartbeatsKeepAnIdleConnectionWithAnUnackedDeliveryAlive) {
  ResetJobQueue();
  DialSettings settings;
  settings.heartbeat = 1s;
  auto connection = MustDial(settings);
  ASSERT_NE(connection, nullptr);
  ASSERT_EQ(connection->limits().heartbeat_seconds, 1);
  auto channel = MustOpen(*connection);
  ASSERT_TRUE(DeclareJobQueue(*channel).ok());
  ASSERT_FALSE(channel->Publish("", kJobQueueName, {}, "held"));
  ASSERT_FALSE(channel->Qos(0, 1, false));
  ASSERT_TRUE(channel->Consume(kJobQueueName, NextConsumerTag()).ok());
  Result<Delivery> delivery = channel->NextDelivery();
  ASSERT_TRUE(delivery.ok()) << delivery.error().text();

  std::this_thread::sleep_for(4500ms);  // more than three intervals, no library call

  EXPECT_TRUE(connection->is_open());
  const Error ack = channel->Ack(delivery->delivery_tag);
  EXPECT_FALSE(ack) << ack.text();
  // A synchronous round trip proves the broker still has the connection.
  const Error qos = channel->Qos(0, 1, false);
  EXPECT_FALSE(qos) << qos.text();
  EXPECT_FALSE(CloseChannel(*channel));
  EXPECT_FALSE(CloseConnection(*connection));
  EXPECT_EQ(JobQueueDepth(), 0u);
}

TEST_F(BrokerTest, BrokerCancelEndsTheDeliveryStream) {
  ResetJobQueue();
  auto connection = MustDial();
  auto channel = MustOpen(*connection);
  ASSERT_TRUE(DeclareJobQueue(*channel).ok());
  ASSERT_TRUE(channel->Consume(kJobQueueName, NextConsumerTag()).ok());
  ResetJobQueue();  // deleting the queue cancels its consumers
  Result<Delivery> delivery = channel->NextDelivery();
  ASSERT_FALSE(delivery.ok());
  EXPECT_EQ(delivery.error().text(), "consumer cancelled by the broker");
  // The channel and connection stay usable and close orderly.
  EXPECT_FALSE(CloseChannel(*channel));
  EXPECT_FALSE(CloseConnection(*connection));
}

TEST_F(BrokerTest, StopRequestEndsTheWaitForADelivery) {
  auto connection = MustDial();
  auto channel = MustOpen(*connection);
  const std::string queue = "whk-test-stop-" + std::to_string(::getpid());
  ASSERT_TRUE(channel->DeclareQueue(queue, false, false, /*exclusive=*/true, true).ok());
  ASSERT_TRUE(channel->Consume(queue, NextConsumerTag()).ok());
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  Result<Delivery> delivery = channel->NextDelivery(stop.get_token());
  stopper.join();
  ASSERT_FALSE(delivery.ok());
  EXPECT_EQ(delivery.error().text(), "stopped");
  EXPECT_FALSE(CloseChannel(*channel));
  EXPECT_FALSE(CloseConnection(*connection));
}

// Deliveries the library has already read from the socket are handed out from its buffer:
// the wait never polls the socket for bytes that already arrived (each such poll would sit out
// its whole interval). 200 deliveries prefetched before the first read take a few socket waits,
// far fewer than one each.
TEST_F(BrokerTest, PrefetchedDeliveriesAreTakenWithoutAWaitEach) {
  constexpr int kDeliveries = 200;
  auto connection = MustDial();
  auto channel = MustOpen(*connection);
  const std::string queue = "whk-test-prefetched-" + std::to_string(::getpid());
  ASSERT_TRUE(channel->DeclareQueue(queue, false, false, /*exclusive=*/true, true).ok());
  ASSERT_FALSE(channel->SelectConfirms());
  for (int i = 0; i < kDeliveries; ++i) {
    ASSERT_FALSE(channel->Publish("", queue, PublishProperties(), "job " + std::to_string(i)));
  }
  ASSERT_FALSE(channel->WaitForConfirms());
  ASSERT_FALSE(channel->Qos(0, kDeliveries, false));
  ASSERT_TRUE(channel->Consume(queue, NextConsumerTag()).ok());
  // Every delivery is on its way to us (the broker's own count) before the first is read.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (::whk::testing::ReadQueueCounts(*broker_, queue).unacked < kDeliveries) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
  }
  const std::stop_source stop;  // a wait that can be stopped uses the socket and the descriptor
  for (int i = 0; i < kDeliveries; ++i) {
    Result<Delivery> delivery = channel->NextDelivery(stop.get_token());
    ASSERT_TRUE(delivery.ok()) << delivery.error().text();
    EXPECT_EQ(delivery->body, "job " + std::to_string(i));
  }
  EXPECT_LT(channel->wait_counts().socket_waits, uint64_t{kDeliveries / 10});
  EXPECT_FALSE(CloseChannel(*channel));
  EXPECT_FALSE(CloseConnection(*connection));
}

// A stop request ends an idle wait for a delivery through the wake-up descriptor (not at the
// end of a poll interval), and the descriptor is drained: a later idle wait sleeps, spending
// almost no CPU time and waking about once per poll interval, until its own stop.
TEST_F(BrokerTest, StopWakesAnIdleWaitAndTheNextWaitSleepsAgain) {
  auto connection = MustDial();
  auto channel = MustOpen(*connection);
  const std::string queue = "whk-test-wake-" + std::to_string(::getpid());
  ASSERT_TRUE(channel->DeclareQueue(queue, false, false, /*exclusive=*/true, true).ok());
  ASSERT_TRUE(channel->Consume(queue, NextConsumerTag()).ok());
  const auto thread_cpu = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  for (int wait = 1; wait <= 2; ++wait) {
    SCOPED_TRACE(wait);
    const BrokerChannel::WaitCounts before = channel->wait_counts();
    std::stop_source stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(500ms);  // idle time for the wait, not a bound on it
      stop.request_stop();
    });
    const auto wall_start = std::chrono::steady_clock::now();
    const auto cpu_start = thread_cpu();
    Result<Delivery> delivery = channel->NextDelivery(stop.get_token());
    const auto cpu = thread_cpu() - cpu_start;
    const auto wall = std::chrono::steady_clock::now() - wall_start;
    stopper.join();
    ASSERT_FALSE(delivery.ok());
    EXPECT_EQ(delivery.error().text(), "stopped");
    const BrokerChannel::WaitCounts after = channel->wait_counts();
    EXPECT_EQ(after.woken - before.woken, 1u);
    // A poll interval is 50 ms; the broker's heartbeats may end a few waits early.
    EXPECT_LE(after.socket_waits - before.socket_waits, uint64_t(wall / 50ms) + 4);
    EXPECT_LT(cpu, wall / 4);
  }
  EXPECT_FALSE(CloseChannel(*channel));
  EXPECT_FALSE(CloseConnection(*connection));
}

// What a queue with one active consumer does with a delivery handed back (basic.reject with
// requeue) and with one left by a consumer that went away. Classic queues: the consumer that
// handed it back gets it again before the messages behind it. Quorum queues (this broker): a
// handed-back message goes behind the others. Both: a second consumer gets nothing while the
// first one lives, then takes over with the first one's unacknowledged message. The ordered
// queues rely on this.
TEST_F(BrokerTest, SingleActiveConsumerQueuesOnAHandBackAndATakeOver) {
  struct Case {
    bool quorum;
    std::vector<std::string> after_hand_backs;
  };
  for (const Case& c : {Case{false, {"a", "a*", "a*", "b"}}, Case{true, {"a", "b", "c", "a*"}}}) {
    SCOPED_TRACE(c.quorum ? "quorum" : "classic");
    const std::string queue = c.quorum ? "whk-sac-quorum-test" : "whk-sac-classic-test";
    FieldTable arguments = {{"x-single-active-consumer", true}};
    if (c.quorum) arguments.emplace_back("x-queue-type", std::string("quorum"));
    auto first = MustDial();
    auto first_channel = MustOpen(*first);
    first_channel->DeleteQueue(queue).IgnoreError();
    ASSERT_TRUE(first_channel->DeclareQueue(queue, false, true, false, false, arguments).ok());
    ASSERT_FALSE(first_channel->SelectConfirms());
    for (const char* body : {"a", "b", "c"}) {
      ASSERT_FALSE(first_channel->Publish("", queue, PublishProperties(), body));
      ASSERT_FALSE(first_channel->WaitForConfirms());
    }
    ASSERT_FALSE(first_channel->Qos(0, 1, false));
    ASSERT_TRUE(first_channel->Consume(queue, NextConsumerTag()).ok());
    auto second = MustDial();
    auto second_channel = MustOpen(*second);
    ASSERT_FALSE(second_channel->Qos(0, 1, false));
    ASSERT_TRUE(second_channel->Consume(queue, NextConsumerTag()).ok());

    // Two hand-backs, then an acknowledgement, then one more delivery held.
    std::vector<std::string> seen;
    std::string held;
    for (int i = 0; i < 4; ++i) {
      Result<Delivery> delivery = first_channel->NextDelivery();
      ASSERT_TRUE(delivery.ok()) << delivery.error().text();
      seen.push_back(delivery->body + (delivery->redelivered ? "*" : ""));
      if (i < 2) {
        ASSERT_FALSE(first_channel->Requeue(delivery->delivery_tag));
      } else if (i == 2) {
        ASSERT_FALSE(first_channel->Ack(delivery->delivery_tag));
      }
      if (i == 3) held = delivery->body;
    }
    EXPECT_EQ(seen, c.after_hand_backs);

    // The second consumer waited; it takes over with the message the first one held.
    std::stop_source stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    EXPECT_FALSE(second_channel->NextDelivery(stop.get_token()).ok());
    stopper.join();
    first_channel.reset();
    first.reset();  // dropped without a close, as by a killed process
    Result<Delivery> taken = second_channel->NextDelivery();
    ASSERT_TRUE(taken.ok()) << taken.error().text();
    EXPECT_EQ(taken->body, held);
    second_channel->DeleteQueue(queue).IgnoreError();
    EXPECT_FALSE(CloseChannel(*second_channel));
    EXPECT_FALSE(CloseConnection(*second));
  }
}

}  // namespace
}  // namespace whk

namespace whk {
namespace {

// A broker tuned to frame_max 0 (no limit) sends a content body in one frame of any size.
// The client must take such frames and send its own bodies the same way.
TEST(UnlimitedFrameBrokerTest, LargeBodiesTravelBothWays) {
  ::whk::testing::PrivateBrokerNode node("frame_max = 0");
  if (!node.ok()) return;
  Result<std::unique_ptr<BrokerConnection>> connection = DialBroker(
      BrokerAddress::Build(node.broker().user, node.broker().pass, node.broker().hostport));
  ASSERT_TRUE(connection.ok()) << connection.error().text();
  EXPECT_EQ((*connection)->limits().frame_max, 0u);
  Result<std::unique_ptr<BrokerChannel>> channel = OpenBrokerChannel(**connection);
  ASSERT_TRUE(channel.ok()) << channel.error().text();
  Result<std::string> queue = DeclareJobQueue(**channel);
  ASSERT_TRUE(queue.ok()) << queue.error().text();

  std::string large(300000, 'x');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  const std::string bodies[] = {large, "after"};
  for (const std::string& body : bodies) EXPECT_FALSE((*channel)->Publish("", *queue, {}, body));
  ASSERT_FALSE((*channel)->Qos(0, 1, false));
  ASSERT_TRUE((*channel)->Consume(*queue, NextConsumerTag()).ok());
  for (const std::string& body : bodies) {
    Result<Delivery> delivery = (*channel)->NextDelivery();
    ASSERT_TRUE(delivery.ok()) << delivery.error().text();
    EXPECT_EQ(delivery->body.size(), body.size());
    EXPECT_EQ(delivery->body, body);
    EXPECT_FALSE((*channel)->Ack(delivery->delivery_tag));
  }
  EXPECT_FALSE(CloseChannel(**channel));
  EXPECT_FALSE(CloseConnection(**connection));
}

}  // namespace
}  // namespace whk
