// Against the private RabbitMQ node's TLS listener: a connection over TLS carries the same
// work as a plain one, every failure of the session has its own text without a secret, and a
// broker that stops answering is noticed by the heartbeat deadline as on a plain connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "queue/broker_address.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"
#include "queue/broker_transport.h"
#include "queue/consumer_tag.h"
#include "support/pausing_proxy.h"
#include "support/scoped_identity.h"
#include "support/temp_dir.h"
#include "support/test_broker.h"

namespace whk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::whk::testing::TestBroker;

// Port of a "127.0.0.1:PORT" text.
int PortOf(const std::string& hostport) {
  return std::stoi(hostport.substr(hostport.rfind(':') + 1));
}

class BrokerTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = ::whk::testing::FindTestBroker();
    ASSERT_NE(broker_, nullptr)
        << "WEBHOOKS_TEST_AMQP_URL is not set; start a node first: "
           "eval \"$(scripts/rabbitmq-node.sh start)\" (scripts/test.sh does this)";
    ASSERT_FALSE(broker_->tls_hostport.empty())
        << "WEBHOOKS_TEST_AMQPS_HOSTPORT is not set: the node has no TLS listener";
    lock_ = std::make_unique<::whk::testing::BrokerQueueLock>(*broker_);
  }

  // Verified against the node's CA, with the node's client certificate.
  BrokerTlsSettings Tls() const {
    BrokerTlsSettings tls;
    tls.Enabled = true;
    tls.CaFile = broker_->tls_file("ca.pem");
    tls.CertFile = broker_->tls_file("client.pem");
    tls.KeyFile = broker_->tls_file("client.key");
    return tls;
  }

  BrokerAddress TlsAddress(const std::string& hostport) const {
    return BrokerAddress::Build(broker_->user, broker_->pass, hostport + "/whk-tests", "amqps");
  }

  Result<std::unique_ptr<BrokerConnection>> DialTls(const BrokerTlsSettings& tls,
                                                    const std::string& hostport,
                                                    const DialSettings& settings = DialSettings()) {
    Result<std::shared_ptr<const BrokerTransport>> transport = MakeBrokerTransport(tls);
    if (!transport.ok()) return transport.error();
    return DialBroker(TlsAddress(hostport), settings, **transport);
  }

  // Through `proxy` (which relays to the node's TLS or plain listener, as `tls` says), verified
  // as DialTls is when over TLS: the node's certificate is for 127.0.0.1, the proxy's address.
  Result<std::unique_ptr<BrokerConnection>> DialThrough(const ::whk::testing::PausingProxy& proxy,
                                                        bool tls, const DialSettings& settings) {
    if (tls) return DialTls(Tls(), proxy.hostport(), settings);
    return DialBroker(
        BrokerAddress::Build(broker_->user, broker_->pass, proxy.hostport() + "/whk-tests"),
        settings);
  }

  const TestBroker* broker_ = nullptr;
  std::unique_ptr<::whk::testing::BrokerQueueLock> lock_;
};

// Publish with confirms, consume and acknowledge over TLS; the broker itself reports the
// connection as TLS, with the version and cipher it agreed.
TEST_F(BrokerTlsTest, PublishConsumeAndConfirmsWorkOverTls) {
  Result<std::unique_ptr<BrokerConnection>> connection = DialTls(Tls(), broker_->tls_hostport);
  ASSERT_TRUE(connection.ok()) << connection.error().text();
  EXPECT_EQ((*connection)->limits().frame_max, 131072u);
  Result<std::unique_ptr<BrokerChannel>> channel = OpenBrokerChannel(**connection);
  ASSERT_TRUE(channel.ok()) << channel.error().text();
  const std::string queue = "whk-tls-roundtrip";
  ASSERT_TRUE((*channel)->DeleteQueue(queue).ok());
  ASSERT_TRUE((*channel)->DeclareQueue(queue, false, false, false, false).ok());
  ASSERT_FALSE((*channel)->SelectConfirms());
  // One small body and one that spans many TLS records and frames.
  const std::string large(300 * 1024, 'x');
  for (const std::string& body : {std::string("small"), large}) {
    ASSERT_FALSE((*channel)->Publish("", queue, {}, body));
  }
  const Error confirmed = (*channel)->WaitForConfirms();
  ASSERT_FALSE(confirmed) << confirmed.text();

  std::string listed;
  ASSERT_EQ(::whk::testing::RabbitmqCtl(*broker_,
                                        "list_connections --quiet --no-table-headers ssl "
                                        "ssl_protocol ssl_cipher peer_port",
                                        &listed),
            0);
  std::printf("[ tls      ] the broker's connections (ssl, protocol, cipher, port):\n%s",
              listed.c_str());
  EXPECT_NE(listed.find("true\ttlsv1.3"), std::string::npos) << listed;

  ASSERT_FALSE((*channel)->Qos(0, 2, false));
  ASSERT_TRUE((*channel)->Consume(queue, NextConsumerTag()).ok());
  for (const std::string& body : {std::string("small"), large}) {
    Result<Delivery> delivery = (*channel)->NextDelivery();
    ASSERT_TRUE(delivery.ok()) << delivery.error().text();
    EXPECT_EQ(delivery->body, body);
    ASSERT_FALSE((*channel)->Ack(delivery->delivery_tag));
  }
  Result<uint32_t> deleted = (*channel)->DeleteQueue(queue);
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 0u);
  EXPECT_FALSE(CloseChannel(**channel));
  EXPECT_FALSE(CloseConnection(**connection));
}

// Every way a TLS dial fails, with the exact text the plugin logs after "Failed to dial
// rabbitmq: ". None holds the password (guest) or a key.
TEST_F(BrokerTlsTest, EachFailureHasItsOwnText) {
  const std::string tls_hostport = broker_->tls_hostport;
  const std::string plain_hostport = broker_->hostport;
  struct Case {
    std::string name;
    std::function<void(BrokerTlsSettings&)> change;
    std::string hostport;
    std::string text;
  };
  const Case cases[] = {
      {"the system's roots do not know the node's CA",
       [](BrokerTlsSettings& tls) { tls.CaFile.clear(); }, tls_hostport,
       "TLS: certificate verify failed (self-signed certificate in certificate chain) for " +
           tls_hostport},
      {"another CA file",
       [&](BrokerTlsSettings& tls) { tls.CaFile = broker_->tls_file("other-ca.pem"); },
       tls_hostport,
       "TLS: certificate verify failed (self-signed certificate in certificate chain) for " +
           tls_hostport},
      {"a name the certificate does not carry",
       [](BrokerTlsSettings& tls) { tls.ServerName = "broker.example.org"; }, tls_hostport,
       "TLS: certificate verify failed (hostname mismatch: the certificate is not for "
       "broker.example.org) for " +
           tls_hostport},
      {"a server name address the certificate does not carry",
       [](BrokerTlsSettings& tls) { tls.ServerName = "127.0.0.2"; }, tls_hostport,
       "TLS: certificate verify failed (IP address mismatch: the certificate is not for "
       "127.0.0.2) for " +
           tls_hostport},
      {"a client certificate the broker refuses",
       [&](BrokerTlsSettings& tls) {
         tls.CertFile = broker_->tls_file("other-client.pem");
         tls.KeyFile = broker_->tls_file("other-client.key");
       },
       tls_hostport, "TLS: tlsv1 alert unknown ca for " + tls_hostport},
      {"a plain port spoken to with TLS", [](BrokerTlsSettings&) {}, plain_hostport,
       "TLS: wrong version number for " + plain_hostport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerTlsSettings tls = Tls();
    c.change(tls);
    Result<std::unique_ptr<BrokerConnection>> connection = DialTls(tls, c.hostport);
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().text(), c.text);
  }
}

// A TLS port spoken to plain: the broker's TLS layer drops the connection at the AMQP header.
// The text is the one every plain dial gives for a peer that hangs up before connection.start.
TEST_F(BrokerTlsTest, TlsPortSpokenPlainFailsAtTheFirstAnswer) {
  Result<std::unique_ptr<BrokerConnection>> connection = DialBroker(
      BrokerAddress::Build(broker_->user, broker_->pass, broker_->tls_hostport + "/whk-tests"));
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error().text(), "Exception (501) Reason: \"connection reset by peer\"");
}

// With verification off, a certificate no trusted CA signed, for another name, is taken.
TEST_F(BrokerTlsTest, VerifyOffAcceptsAnyCertificate) {
  BrokerTlsSettings tls = Tls();
  tls.CaFile.clear();
  tls.ServerName = "broker.example.org";
  tls.Verify = false;
  Result<std::unique_ptr<BrokerConnection>> connection = DialTls(tls, broker_->tls_hostport);
  ASSERT_TRUE(connection.ok()) << connection.error().text();
  EXPECT_FALSE(CloseConnection(**connection));
}

// The TLS files are read once, when the transport is made: each problem names the file and
// never shows what is in it.
TEST_F(BrokerTlsTest, UnusableFilesAreNamedWithoutTheirContents) {
  ::whk::testing::TempDir dir;
  const std::string secret = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0LWtleS1ieXRlcw==\n";
  const std::string garbled = dir.path() + "/garbled.key";
  std::ofstream(garbled) << secret;
  const std::string missing = dir.path() + "/missing.pem";
  struct Case {
    std::string name;
    std::function<void(BrokerTlsSettings&)> change;
    std::string text;
  };
  const Case cases[] = {
      {"a missing CA file", [&](BrokerTlsSettings& tls) { tls.CaFile = missing; },
       "TLS CA file \"" + missing + "\": no such file or directory"},
      {"a CA file without certificates", [&](BrokerTlsSettings& tls) { tls.CaFile = garbled; },
       "TLS CA file \"" + garbled + "\": no PEM certificate in it"},
      {"a missing key file", [&](BrokerTlsSettings& tls) { tls.KeyFile = missing; },
       "TLS key file \"" + missing + "\": no such file or directory"},
      {"a key file that holds no key", [&](BrokerTlsSettings& tls) { tls.KeyFile = garbled; },
       "TLS key file \"" + garbled + "\": not a PEM private key (unsupported)"},
      {"a key of another certificate",
       [&](BrokerTlsSettings& tls) { tls.KeyFile = broker_->tls_file("other-client.key"); },
       "TLS key file \"" + broker_->tls_file("other-client.key") +
           "\": does not belong to the certificate file"},
      {"a certificate without its key", [&](BrokerTlsSettings& tls) { tls.KeyFile.clear(); },
       "TLS: a client certificate needs both certFile and keyFile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerTlsSettings tls = Tls();
    c.change(tls);
    Result<std::shared_ptr<const BrokerTransport>> transport = MakeBrokerTransport(tls);
    ASSERT_FALSE(transport.ok());
    EXPECT_EQ(transport.error().text(), c.text);
    EXPECT_EQ(transport.error().text().find("c2VjcmV0"), std::string::npos);
  }
  // A key the plugin's user may not read (root reads every file, so the check runs as nobody).
  if (!::whk::testing::RunsAsRoot()) GTEST_SKIP() << "needs root to take another identity";
  // Copies the others may read, in a directory they may enter, beside the unreadable key.
  BrokerTlsSettings tls = Tls();
  for (std::string* file : {&tls.CaFile, &tls.CertFile, &tls.KeyFile}) {
    const std::string copy = dir.path() + "/" + std::filesystem::path(*file).filename().string();
    std::filesystem::copy_file(*file, copy);
    *file = copy;
  }
  const std::string unreadable = tls.KeyFile;
  std::filesystem::permissions(unreadable, std::filesystem::perms::owner_read);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  Result<std::shared_ptr<const BrokerTransport>> transport = Error::New("not run");
  {
    ::whk::testing::ScopedIdentity nobody(::whk::testing::kNobodyUid, ::whk::testing::kNogroupGid);
    ASSERT_TRUE(nobody.ok());
    transport = MakeBrokerTransport(tls);
  }
  ASSERT_FALSE(transport.ok());
  EXPECT_EQ(transport.error().text(), "TLS key file \"" + unreadable + "\": permission denied");
}

// A broker that stops answering: the library's heartbeat deadline ends the wait for the next
// delivery after about two intervals, over TLS as on a plain connection.
TEST_F(BrokerTlsTest, SilentBrokerIsNoticedByTheHeartbeatDeadlineAsOnPlain) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    ::whk::testing::PausingProxy proxy(PortOf(tls ? broker_->tls_hostport : broker_->hostport));
    DialSettings settings;
    settings.heartbeat = 1s;
    Result<std::unique_ptr<BrokerConnection>> connection = DialThrough(proxy, tls, settings);
    ASSERT_TRUE(connection.ok()) << connection.error().text();
    ASSERT_EQ((*connection)->limits().heartbeat_seconds, 1);
    Result<std::unique_ptr<BrokerChannel>> channel = OpenBrokerChannel(**connection);
    ASSERT_TRUE(channel.ok()) << channel.error().text();
    const std::string queue = tls ? "whk-tls-silent" : "whk-plain-silent";
    ASSERT_TRUE((*channel)->DeclareQueue(queue, false, false, true, false).ok());
    ASSERT_TRUE((*channel)->Consume(queue, NextConsumerTag()).ok());
    proxy.Pause();
    const Clock::time_point paused = Clock::now();
    Result<Delivery> delivery = (*channel)->NextDelivery();
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - paused);
    ASSERT_FALSE(delivery.ok());
    EXPECT_EQ(delivery.error().text(),
              "Exception (501) Reason: \"heartbeat timeout, connection closed\"");
    EXPECT_FALSE((*connection)->is_open());
    // Far below any other limit that could have ended the wait (the call limit is 30 s).
    EXPECT_LT(waited, 10s);
    std::printf("[ heartbeat] %s: a silent broker was noticed after %lld ms (heartbeat 1 s)\n",
                tls ? "tls" : "plain", static_cast<long long>(waited.count()));
  }
}

// A broker that stops reading in the middle of a large publish: the write deadline shuts the
// socket under the TLS session down, and the publish fails at its limit as on plain.
TEST_F(BrokerTlsTest, StalledWriteEndsAtItsDeadlineAsOnPlain) {
  const std::string body(32 << 20, 'x');  // far more than the socket buffers hold
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    ::whk::testing::PausingProxy proxy(PortOf(tls ? broker_->tls_hostport : broker_->hostport));
    DialSettings settings;
    settings.call_timeout = 1s;
    Result<std::unique_ptr<BrokerConnection>> connection = DialThrough(proxy, tls, settings);
    ASSERT_TRUE(connection.ok()) << connection.error().text();
    Result<std::unique_ptr<BrokerChannel>> channel = OpenBrokerChannel(**connection);
    ASSERT_TRUE(channel.ok()) << channel.error().text();
    proxy.Pause();
    const Clock::time_point paused = Clock::now();
    const Error published = (*channel)->Publish("", "whk-nowhere", {}, body);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - paused);
    EXPECT_EQ(published.text(), "no progress writing to the broker within 1s");
    EXPECT_FALSE((*connection)->is_open());
    EXPECT_LT(waited, 10s);
    std::printf("[ deadline ] %s: the stalled 32 MiB write ended after %lld ms (limit 1 s)\n",
                tls ? "tls" : "plain", static_cast<long long>(waited.count()));
  }
}

// Mutual TLS on a node that refuses clients without a certificate (fail_if_no_peer_cert).
TEST(BrokerMutualTlsTest, NodeThatRequiresAClientCertificate) {
  ::whk::testing::PrivateBrokerNode node("", "", ::whk::testing::TlsClientCertificates::kRequired);
  ASSERT_TRUE(node.ok());
  const TestBroker& broker = node.broker();
  BrokerTlsSettings tls;
  tls.Enabled = true;
  tls.CaFile = broker.tls_file("ca.pem");
  const BrokerAddress address =
      BrokerAddress::Build(broker.user, broker.pass, broker.tls_hostport, "amqps");
  {
    Result<std::shared_ptr<const BrokerTransport>> transport = MakeBrokerTransport(tls);
    ASSERT_TRUE(transport.ok()) << transport.error().text();
    Result<std::unique_ptr<BrokerConnection>> connection =
        DialBroker(address, DialSettings(), **transport);
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().text(),
              "TLS: tlsv13 alert certificate required for " + broker.tls_hostport);
  }
  tls.CertFile = broker.tls_file("client.pem");
  tls.KeyFile = broker.tls_file("client.key");
  Result<std::shared_ptr<const BrokerTransport>> transport = MakeBrokerTransport(tls);
  ASSERT_TRUE(transport.ok()) << transport.error().text();
  Result<std::unique_ptr<BrokerConnection>> connection =
      DialBroker(address, DialSettings(), **transport);
  ASSERT_TRUE(connection.ok()) << connection.error().text();
  Result<std::unique_ptr<BrokerChannel>> channel = OpenBrokerChannel(**connection);
  ASSERT_TRUE(channel.ok()) << channel.error().text();
  EXPECT_TRUE((*channel)->DeclareQueue("whk-mtls", false, false, true, false).ok());
  EXPECT_FALSE(CloseChannel(**channel));
  EXPECT_FALSE(CloseConnection(**connection));
}

}  // namespace
}  // namespace whk
