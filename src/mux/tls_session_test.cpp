// Mutual TLS under a multiplexed session: generated certificates on both sides.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <thread>

#include "mux/session.h"
#include "transport/auto_tls.h"
#include "transport/tls_conn.h"

namespace whk {
namespace {

// A plugin-side session over TLS on one end of a socket pair; the host's TLS client on the other.
struct TlsPair {
  // Each end takes one descriptor of the pair. Certificates that don't match are no failure here:
  // the refusal tests below build such pairs as well and meet the error only in later calls on the
  // sessions.
  TlsPair(std::shared_ptr<TlsContext> server_ctx, std::shared_ptr<TlsContext> client_ctx) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    MuxConfig config;
    // Without keepalive, the only pings on the connection are those a test sends itself.
    config.enable_keepalive = false;
    config.log_output = [](std::string_view) {};
    server = std::move(
        MuxSession::Accepting(std::make_unique<TlsConn>(fds[0], server_ctx), config).value());
    client = std::move(
        MuxSession::Opening(std::make_unique<TlsConn>(fds[1], client_ctx), config).value());
  }
  std::unique_ptr<MuxSession> server;
  std::unique_ptr<MuxSession> client;
};

TEST(MutualTls, CarriesStreamsBetweenPluginAndHost) {
  auto plugin = GenerateCertificate();
  auto host = GenerateCertificate();
  ASSERT_TRUE(plugin.ok() && host.ok());
  // Receives how many certificates the server context took from the PEM text, here the host's
  // single one. The other tests pass nullptr because they don't need the count.
  size_t trusted = 0;
  auto server_ctx = MakeServerTlsContext(*plugin, host->cert_pem, &trusted);
  ASSERT_TRUE(server_ctx.ok()) << server_ctx.error().text();
  EXPECT_EQ(trusted, 1u);
  auto client_ctx = MakeClientTlsContext(*host, plugin->cert_der);
  ASSERT_TRUE(client_ctx.ok()) << client_ctx.error().text();
  TlsPair pair(server_ctx.value(), client_ctx.value());

  auto opened = pair.client->OpenStream();
  ASSERT_TRUE(opened.ok());
  auto accepted = pair.server->AcceptStream();
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  // 700000 bytes are more than two stream windows of 262144, so the write can finish only while
  // the other side reads. That is why it runs on its own thread.
  std::string data(700000, '\0');
  // The values repeat only after 256 bytes, since 13 is odd (i = 20 gives 260, stored as 4), so
  // most lost or swapped pieces would show in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
  std::thread writer([&] { EXPECT_FALSE(opened.value()->Write(data.data(), data.size()).error); });
  std::string got;
  char buf[10000];
  while (got.size() < data.size()) {
    IoResult r = accepted.value()->Read(buf, sizeof buf);
    ASSERT_FALSE(r.error) << r.error.text();
    got.append(buf, r.count);
  }
  writer.join();
  EXPECT_TRUE(got == data);
  ASSERT_FALSE(accepted.value()->Write("back", 4).error);
  IoResult r = opened.value()->Read(buf, 4);
  EXPECT_EQ(std::string(buf, r.count), "back");
  EXPECT_TRUE(pair.client->Ping().ok());
}

TEST(MutualTls, RefusesHostsWithoutATrustedCertificate) {
  auto plugin = GenerateCertificate();
  auto host = GenerateCertificate();
  auto stranger = GenerateCertificate();
  ASSERT_TRUE(plugin.ok() && host.ok() && stranger.ok());
  struct Case {
    const char* name;
    std::string trusted_pem;
    std::shared_ptr<TlsContext> client;
  };
  // This client presents no certificate and, with SSL_VERIFY_NONE, accepts whatever the server
  // shows. The refusal must therefore come from the plugin's side.
  SSL_CTX* anonymous = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(anonymous, SSL_VERIFY_NONE, nullptr);
  Case cases[] = {
      {"no client certificate", host->cert_pem,
       std::make_shared<TlsContext>(anonymous, /*server=*/false)},
      {"certificate not trusted", host->cert_pem,
       MakeClientTlsContext(*stranger, plugin->cert_der).value()},
      {"no trusted certificate at all", "garbage",
       MakeClientTlsContext(*host, plugin->cert_der).value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Text without a usable certificate still yields a context, as the "garbage" case shows; the
    // refusal comes later, when a host connects.
    auto server_ctx = MakeServerTlsContext(*plugin, c.trusted_pem, nullptr);
    ASSERT_TRUE(server_ctx.ok());
    TlsPair pair(server_ctx.value(), c.client);
    // The host's first frame goes out; the plugin refuses the handshake and ends the session.
    pair.client->OpenStream().IgnoreError();
    auto accepted = pair.server->AcceptStream();
    ASSERT_FALSE(accepted.ok());
    EXPECT_EQ(accepted.error().text().rfind("tls: ", 0), 0u) << accepted.error().text();
    EXPECT_TRUE(pair.client->WaitFor(std::chrono::seconds(10)));
  }
}

// The server presents the impostor's certificate but trusts the real host, so the only mismatch is
// the one the client finds against the plugin certificate it was given.
TEST(MutualTls, HostRefusesAPluginWithAnotherCertificate) {
  auto plugin = GenerateCertificate();
  auto impostor = GenerateCertificate();
  auto host = GenerateCertificate();
  ASSERT_TRUE(plugin.ok() && impostor.ok() && host.ok());
  auto server_ctx = MakeServerTlsContext(*impostor, host->cert_pem, nullptr);
  auto client_ctx = MakeClientTlsContext(*host, plugin->cert_der);
  ASSERT_TRUE(server_ctx.ok() && client_ctx.ok());
  TlsPair pair(server_ctx.value(), client_ctx.value());
  pair.client->OpenStream().IgnoreError();
  EXPECT_TRUE(pair.client->WaitFor(std::chrono::seconds(10)));
  // The side that refuses holds the "tls: " error: the client here, the server in the test above.
  // Searching backwards from position 0 matches only at the start of the text.
  EXPECT_EQ(pair.client->ShutdownError().text().rfind("tls: ", 0), 0u)
      << pair.client->ShutdownError().text();
  EXPECT_FALSE(pair.server->AcceptStream().ok());
}

}  // namespace
}  // namespace whk
