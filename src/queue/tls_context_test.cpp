// The TLS client of broker connections against a TLS listener of the test's own, on loopback,
// presenting certificates made for each case: which certificates and protocol versions a dial
// takes, and what a CA file must hold.
#include "queue/tls_context.h"

#include <amqp.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "queue/broker_address.h"
#include "queue/broker_connection.h"
#include "queue/broker_transport.h"
#include "queue/tcp_connect.h"
#include "queue/tls_socket.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace whk {
namespace {

using ::whk::testing::LocalTlsListener;
using ::whk::testing::TlsListenerOptions;

struct ConnectionFree {
  void operator()(amqp_connection_state_t state) const { amqp_destroy_connection(state); }
};

class TlsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ::whk::testing::TempDir();
    certs_ =
        new ::whk::testing::TestCertificates(::whk::testing::MakeTestCertificates(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }
  void SetUp() override { ASSERT_EQ(certs_->error, ""); }

  // Verified against the test CA, as the operator's settings would ask.
  static BrokerTlsSettings Tls(const std::string& server_name = "") {
    BrokerTlsSettings tls;
    tls.Enabled = true;
    tls.CaFile = certs_->ca_file;
    tls.ServerName = server_name;
    return tls;
  }

  // A certificate for `subject_alt_name` from the test CA (made once per name).
  static std::string CertificateFor(const std::string& subject_alt_name) {
    std::string file_name = subject_alt_name + ".pem";
    for (char& c : file_name) {
      if (c == '*' || c == ':' || c == ',') c = '_';
    }
    Result<std::string> made =
        ::whk::testing::MakeSignedCertificate(*certs_, dir_->path(), file_name, subject_alt_name);
    EXPECT_TRUE(made.ok()) << made.error().text();
    return made.ok() ? *made : std::string();
  }

  // Dials `host`:the listener's port with `tls`, as the plugin dials a broker.
  static Result<std::unique_ptr<BrokerConnection>> Dial(const BrokerTlsSettings& tls,
                                                        const std::string& host,
                                                        const LocalTlsListener& listener) {
    Result<std::shared_ptr<const BrokerTransport>> transport = MakeBrokerTransport(tls);
    if (!transport.ok()) return transport.error();
    const BrokerAddress address = BrokerAddress::Build(
        "guest", "guest", host + ":" + std::to_string(listener.port()) + "/", "amqps");
    return DialBroker(address, DialSettings(), **transport);
  }

  static ::whk::testing::TempDir* dir_;
  static ::whk::testing::TestCertificates* certs_;
};

::whk::testing::TempDir* TlsClientTest::dir_ = nullptr;
::whk::testing::TestCertificates* TlsClientTest::certs_ = nullptr;

// The name or address a broker's certificate must carry: the configured server name, else the
// host of the address dialed. A literal IP address is matched against the certificate's IP
// addresses; a wildcard stands for a whole leftmost label only.
TEST_F(TlsClientTest, TheCertificateMustCarryTheNameOrAddressDialed) {
  const std::string mismatch = "TLS: certificate verify failed (";
  const struct Case {
    const char* name;
    const char* subject_alt_name;  // of the listener's certificate
    const char* listen_on;
    const char* host;         // of the address dialed
    const char* server_name;  // configured; empty: the host
    std::string text;         // the dial's error; empty: the handshake completes
  } cases[] = {
      {"an address the certificate lacks, no server name", "IP:127.0.0.1,DNS:localhost",
       "127.0.0.2", "127.0.0.2", "",
       mismatch + "IP address mismatch: the certificate is not for 127.0.0.2)"},
      {"a host name the certificate lacks, no server name", "DNS:other.example,IP:127.0.0.1",
       "127.0.0.1", "localhost", "",
       mismatch + "hostname mismatch: the certificate is not for localhost)"},
      {"the address dialed, no server name", "IP:127.0.0.2", "127.0.0.2", "127.0.0.2", "", ""},
      {"the host name dialed, no server name", "DNS:localhost", "127.0.0.1", "localhost", "", ""},
      {"a server name address the certificate lacks", "IP:127.0.0.1,DNS:localhost", "127.0.0.1",
       "127.0.0.1", "127.0.0.2",
       mismatch + "IP address mismatch: the certificate is not for 127.0.0.2)"},
      {"a server name address the certificate carries, dialed by another", "IP:127.0.0.2",
       "127.0.0.1", "127.0.0.1", "127.0.0.2", ""},
      {"an address only as a DNS name", "DNS:127.0.0.1", "127.0.0.1", "127.0.0.1", "",
       mismatch + "IP address mismatch: the certificate is not for 127.0.0.1)"},
      {"a full wildcard", "DNS:*.example.test", "127.0.0.1", "127.0.0.1", "www.example.test", ""},
      {"a wildcard with a prefix", "DNS:w*.example.test", "127.0.0.1", "127.0.0.1",
       "www.example.test",
       mismatch + "hostname mismatch: the certificate is not for www.example.test)"},
      {"a wildcard with a suffix", "DNS:*w.example.test", "127.0.0.1", "127.0.0.1",
       "www.example.test",
       mismatch + "hostname mismatch: the certificate is not for www.example.test)"},
      {"a wildcard inside a label", "DNS:w*w.example.test", "127.0.0.1", "127.0.0.1",
       "www.example.test",
       mismatch + "hostname mismatch: the certificate is not for www.example.test)"},
      {"a wildcard for one label, two below", "DNS:*.example.test", "127.0.0.1", "127.0.0.1",
       "a.www.example.test",
       mismatch + "hostname mismatch: the certificate is not for a.www.example.test)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsListenerOptions options;
    options.cert_file = CertificateFor(c.subject_alt_name);
    options.key_file = certs_->key_file;
    options.ipv4 = c.listen_on;
    LocalTlsListener listener(options);
    ASSERT_EQ(listener.error(), "");
    Result<std::unique_ptr<BrokerConnection>> connection =
        Dial(Tls(c.server_name), c.host, listener);
    ASSERT_FALSE(connection.ok());  // the listener speaks no AMQP
    if (c.text.empty()) {
      // Past the handshake, the dial fails where the AMQP conversation would begin.
      EXPECT_EQ(listener.completed_handshakes(), 1);
      EXPECT_EQ(connection.error().text(),
                "Exception (501) Reason: \"connection closed unexpectedly\"");
    } else {
      EXPECT_EQ(connection.error().text(),
                c.text + " for " + c.host + ":" + std::to_string(listener.port()));
      EXPECT_EQ(listener.completed_handshakes(), 0);
    }
  }
}

// Only TLS 1.2 and later are spoken. A server that offers nothing newer than TLS 1.1 is
// refused, also where the system's OpenSSL configuration allows the old versions: the
// listener, and in half the cases the client's context too, run at security level 0, as a
// system configured with "DEFAULT@SECLEVEL=0" would (at the usual level 1 OpenSSL itself
// refuses the SHA-1 signatures those versions need).
TEST_F(TlsClientTest, OnlyTls12AndLaterAreSpoken) {
  const struct Case {
    const char* name;
    int min_version;
    int max_version;
    bool completes;
  } cases[] = {
      {"TLS 1.0 only", TLS1_VERSION, TLS1_VERSION, false},
      {"TLS 1.0 and 1.1", TLS1_VERSION, TLS1_1_VERSION, false},
      {"TLS 1.1 only", TLS1_1_VERSION, TLS1_1_VERSION, false},
      {"TLS 1.2 only", TLS1_2_VERSION, TLS1_2_VERSION, true},
      {"TLS 1.3 only", TLS1_3_VERSION, TLS1_3_VERSION, true},
  };
  for (const bool permissive_system : {false, true}) {
    Result<std::shared_ptr<const TlsClientContext>> context = TlsClientContext::Load(Tls());
    ASSERT_TRUE(context.ok()) << context.error().text();
    if (permissive_system) SSL_CTX_set_security_level((*context)->ssl_context(), 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (permissive_system ? ", client at security level 0" : ""));
      TlsListenerOptions options;
      options.cert_file = certs_->cert_file;
      options.key_file = certs_->key_file;
      options.min_version = c.min_version;
      options.max_version = c.max_version;
      options.security_level = 0;
      LocalTlsListener listener(options);
      ASSERT_EQ(listener.error(), "");
      Result<UniqueFd> socket = ConnectTcp("127.0.0.1", listener.port(), std::chrono::seconds(30));
      ASSERT_TRUE(socket.ok()) << socket.error().text();
      std::unique_ptr<amqp_connection_state_t_, ConnectionFree> state(amqp_new_connection());
      const Error started =
          StartTlsSession(state.get(), std::move(*socket), **context, "127.0.0.1", listener.port(),
                          std::chrono::steady_clock::now() + std::chrono::seconds(30));
      if (c.completes) {
        EXPECT_FALSE(started) << started.text();
      } else {
        EXPECT_EQ(started.text(), "TLS: tlsv1 alert protocol version for " + listener.hostport());
      }
      state.reset();  // closes the session, which ends the listener's connection
      listener.Stop();
      EXPECT_EQ(listener.completed_handshakes(), c.completes ? 1 : 0);
    }
  }
}

// Every entry of a CA file is a certificate: a broken one after good ones refuses the file,
// naming it and what is wrong, instead of quietly trusting only the entries before it.
TEST_F(TlsClientTest, CaFileWithABrokenEntryIsRefused) {
  std::string good;
  {
    std::ifstream in(certs_->ca_file);
    good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_NE(good.find("-----END CERTIFICATE-----"), std::string::npos);
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  const std::string end = "-----END CERTIFICATE-----\n";
  const struct Case {
    const char* name;
    std::string contents;
    std::string reason;  // empty: the file is taken
  } cases[] = {
      {"one good certificate", good, ""},
      {"two good certificates with comments around them",
       "# the test CA\n" + good + "# again\n" + good + "# end\n", ""},
      {"garbled base64 after a good one", good + begin + "!!!!not base64!!!!\n" + end,
       "certificate 2 is unreadable (bad base64 decode)"},
      {"an entry without its end line after a good one", good + begin + "MIIB\n",
       "certificate 2 is unreadable (bad end line)"},
      {"an entry that is no certificate after a good one",
       good + begin + "c2VjcmV0LWJ5dGVz\n" + end, "certificate 2 is unreadable (too long)"},
  };
  ::whk::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/ca.pem";
    std::ofstream(path, std::ios::trunc) << c.contents;
    BrokerTlsSettings tls = Tls();
    tls.CaFile = path;
    Result<std::shared_ptr<const TlsClientContext>> context = TlsClientContext::Load(tls);
    if (c.reason.empty()) {
      EXPECT_TRUE(context.ok()) << context.error().text();
    } else {
      EXPECT_FALSE(context.ok());
      if (!context.ok()) {
        EXPECT_EQ(context.error().text(), "TLS CA file \"" + path + "\": " + c.reason);
      }
    }
  }
}

}  // namespace
}  // namespace whk
