// Delivery attempts over TLS with a CA made for the test, and HTTP/2 over TLS, against real
// servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "delivery/delivery.h"
#include "support/child_process.h"
#include "support/delivery_test_util.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace whk {
namespace {

using namespace delivery_itest;
using testing::HttpConnection;
using testing::HttpRequest;
using testing::LocalHttpServer;
using testing::Respond;

// ---------------------------------------------------------------------------------------
// TLS and HTTP/2

class DeliveryTlsTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so all the tests share one CA and one set of certificates. The
  // directory must exist first because the certificates are generated from its path.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    certs_ = new testing::TestCertificates(testing::MakeTestCertificates(dir_->path()));
  }
  // Deletes in reverse order of creation, so the directory object outlives the certificates made
  // from its path.
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }
  // The suite set-up only stores the generation error. Checking it here makes each test fail
  // before its body runs, since GoogleTest skips the body after a fatal failure in SetUp.
  void SetUp() override { ASSERT_EQ(certs_->error, ""); }

  // The CA file is the only difference from TestOptions(), which is why FailuresTable can use the
  // bare options for its untrusted case.
  static DeliveryClientOptions TrustingOptions() {
    DeliveryClientOptions options = TestOptions();
    options.ca_file = certs_->ca_file;
    return options;
  }
  static testing::TlsServerFiles ServerFiles() { return {certs_->cert_file, certs_->key_file}; }

  // Static because GoogleTest builds a new fixture object for each test, while these must last
  // from suite set-up to tear-down.
  static testing::TempDir* dir_;
  static testing::TestCertificates* certs_;
};
testing::TempDir* DeliveryTlsTest::dir_ = nullptr;
testing::TestCertificates* DeliveryTlsTest::certs_ = nullptr;

TEST_F(DeliveryTlsTest, TrustedCertificateOverHttp11) {
  LocalHttpServer server(Respond("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"),
                         ServerFiles());
  DeliveryClient client(TrustingOptions());
  EXPECT_EQ(Text(DeliverMessage(client, Job(server.Url("/tls"), 201, "secure"))), "<none>");
  // Reaches the same server by name instead of by IP address, so the certificate has to match both
  // hosts.
  const std::string localhost = "https://localhost:" + std::to_string(server.port()) + "/tls";
  EXPECT_EQ(Text(DeliverMessage(client, Job(localhost, 201, "secure"))), "<none>");
  const std::vector<HttpRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  EXPECT_EQ(requests[0].body, "secure");
}

TEST_F(DeliveryTlsTest, FailuresTable) {
  LocalHttpServer tls_server(Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
                             ServerFiles());
  // Signed by the trusted CA, but for another host name than the endpoint's.
  LocalHttpServer other_name_server(
      Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
      testing::TlsServerFiles{certs_->other_name_cert_file, certs_->key_file});
  const std::string other_name_localhost =
      "https://localhost:" + std::to_string(other_name_server.port()) + "/";
  // A plain server never answers a TLS client hello: the handshake stalls.
  LocalHttpServer plain_server(Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  // Assembled by hand to put the https scheme in front of a port that speaks plain HTTP.
  const std::string stalled = "https://127.0.0.1:" + std::to_string(plain_server.port()) + "/";
  const struct {
    const char* name;
    bool trust_test_ca;
    std::string endpoint;
    std::chrono::milliseconds tls_handshake_timeout;
    std::string error_prefix;
  } cases[] = {
      {"untrusted certificate", false, tls_server.Url(), kTlsHandshakeTimeout,
       "Failed to do request: Post \"" + tls_server.Url() + "\": SSL certificate problem"},
      {"handshake stalls", true, stalled, 300ms,
       "Failed to do request: Post \"" + stalled + "\": TLS handshake timeout"},
      {"trusted certificate for another IP address", true, other_name_server.Url(),
       kTlsHandshakeTimeout,
       "Failed to do request: Post \"" + other_name_server.Url() +
           "\": SSL: no alternative certificate subject name matches target host name "
           "'127.0.0.1'"},
      {"trusted certificate for another host name", true, other_name_localhost,
       kTlsHandshakeTimeout,
       "Failed to do request: Post \"" + other_name_localhost +
           "\": SSL: no alternative certificate subject name matches target host name "
           "'localhost'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryClientOptions options = c.trust_test_ca ? TrustingOptions() : TestOptions();
    // Only the stalled row shortens this, to 300ms, so that the test need not sit through the
    // regular timeout.
    options.limits.tls_handshake_timeout = c.tls_handshake_timeout;
    DeliveryClient client(options);
    const std::string error = Text(DeliverMessage(client, Job(c.endpoint, 200)));
    // Compares just the prefix, leaving the rest of the message free. An error shorter than the
    // prefix yields a shorter substr and a plain mismatch, and the full text is printed on
    // failure.
    EXPECT_EQ(error.substr(0, c.error_prefix.size()), c.error_prefix) << error;
  }
  // The failed handshakes must end each attempt before any HTTP request is sent.
  EXPECT_TRUE(tls_server.Requests().empty());
  EXPECT_TRUE(other_name_server.Requests().empty());
}

TEST_F(DeliveryTlsTest, NoRefererFromHttpsToHttp) {
  // Declared before the TLS server, whose handler captures it by reference, so it is destroyed
  // after that server.
  LocalHttpServer plain(Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  LocalHttpServer tls(
      [&](const HttpRequest&, HttpConnection& conn) {
        conn.Write("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + plain.Url("/plain") +
                   "\r\nContent-Length: 0\r\n\r\n");
      },
      ServerFiles());
  DeliveryClient client(TrustingOptions());
  // Success means the redirect was followed: the 307 itself would not match the expected 200.
  ASSERT_EQ(Text(DeliverMessage(client, Job(tls.Url("/secure"), 200))), "<none>");
  const std::vector<HttpRequest> requests = plain.Requests();
  // Guards the index below, and shows that the missing Referer was observed on a request that did
  // arrive.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].Header("Referer").has_value());
}

TEST_F(DeliveryTlsTest, Http2WhenTheEndpointPicksIt) {
  if (std::system("command -v nghttpd >/dev/null 2>&1") != 0) {
    // The test command installs it: a missing server is a broken setup, not a reason to pass.
    FAIL() << "nghttpd (Debian package nghttp2-server) is not installed";
  }
  testing::TempDir docs;
  docs.WriteFile("hook", "stored");
  const int port = testing::FreeLocalPort();
  // The key comes before the certificate here, the opposite of the order in ServerFiles().
  testing::ChildProcess nghttpd({"nghttpd", "--htdocs=" + docs.path(), std::to_string(port),
                                 certs_->key_file, certs_->cert_file});
  ASSERT_TRUE(nghttpd.started());
  // The child starts asynchronously, so a delivery sent before the port opens could be refused.
  ASSERT_TRUE(testing::WaitForLocalPort(port, 5000));

  DeliveryClient client(TrustingOptions());
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(Text(DeliverMessage(client, Job(base + "/hook", 200, "h2 body"))), "<none>");
  const std::string error = Text(DeliverMessage(client, Job(base + "/missing", 200)));
  // A successful delivery gives no text to inspect, so the 404 is provoked to make the error show
  // the status line, and with it the negotiated protocol version.
  const std::string head =
      "Unexpected code: 404, expected code: 200, Response: \nHTTP/2.0 404 Not Found\r\n";
  EXPECT_EQ(error.substr(0, head.size()), head) << error;
  // HTTP/2 carries field names in lower case, so this also pins the capitalised form used in the
  // error text. The leading line break ties the match to the start of a header line.
  EXPECT_NE(error.find("\r\nServer: nghttpd"), std::string::npos) << error;
}

}  // namespace
}  // namespace whk
