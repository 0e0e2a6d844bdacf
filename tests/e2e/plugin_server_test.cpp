// The plugin server in a real process, launched and driven as the host does.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>
#include <utility>

#include "base/unique_fd.h"
#include "pluginhost/plugin_connection.h"
#include "pluginhost/plugin_process.h"
#include "support/raw_peer.h"
#include "support/temp_dir.h"
#include "transport/auto_tls.h"

namespace whk {
namespace {

using std::chrono::seconds;
using testing::RawFrame;
using testing::RawFrameBytes;

// Runs a small test plugin as a child process and checks its launch contract and its socket.
// Launch starts it with the variables from Env and parses the handshake line on standard output;
// the tests then connect to the announced address, either with Connect for a full multiplexed
// session or with RawConnect for hand-made frames. Commands written to the child's standard input
// make it print on either output or quit. The PluginLaunch tests look at exit status, launch-time
// output and the socket file, the PluginHostLink tests at what a connected host sees.
const std::string kPlugin = std::string(WEBHOOKS_BINARY_DIR) + "/whk_test_plugin";

// The test's own environment must not leak launch-contract variables into the plugin.
std::map<std::string, std::string> Env(const std::string& tmpdir,
                                       std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env{{"EVENT_PLUGIN", "WHK"},
                                         {"TMPDIR", tmpdir},
                                         {"PLUGIN_PROTOCOL_VERSIONS", ""},
                                         {"PLUGIN_CLIENT_CERT", ""}};
  // Assignment through the index lets `extra` replace a default: {"EVENT_PLUGIN", "WHX"} takes the
  // place of "WHK" instead of being dropped as a duplicate key.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// A running plugin and what it announced. `line` keeps its default values when no valid handshake
// line was read.
struct Launched {
  std::unique_ptr<PluginProcess> process;
  HandshakeLine line;
};

Launched Launch(const std::map<std::string, std::string>& env) {
  auto process = PluginProcess::Start(kPlugin, env);
  if (!process.ok()) ADD_FAILURE() << process.error().text();
  Launched out{std::move(process.value()), {}};
  // The handshake is the first line on standard output. If it does not come within 20 s, the
  // child's stderr goes into the failure message, since that is where the plugin explains itself.
  auto text = out.process->ReadStdoutLine(seconds(20));
  if (!text.ok()) {
    ADD_FAILURE() << "no handshake line; stderr: " << out.process->Stderr();
    return out;
  }
  auto line = ParseHandshakeLine(*text);
  if (!line.ok()) {
    ADD_FAILURE() << line.error().text();
    return out;
  }
  out.line = *line;
  return out;
}

// Ends the plugin by command, not by signal, and expects exit status 0. Checks that depend on the
// shutdown, such as the socket file being gone, belong after this call because it waits for the
// exit.
void Quit(Launched& plugin) {
  ASSERT_TRUE(plugin.process->WriteStdin("quit\n"));
  EXPECT_EQ(plugin.process->Wait(seconds(20)), 0) << plugin.process->Stderr();
}

// Connects to the plugin's socket without any multiplexing on this side, so a test can send
// frames, or bytes that are no frames, exactly as it writes them. The peer takes over the
// descriptor.
std::unique_ptr<testing::RawPeer> RawConnect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
  }
  return std::make_unique<testing::RawPeer>(std::move(fd));
}

// Reads from a stream until `text` has arrived (or the stream fails).
std::string ReadUntil(MuxStream& stream, const std::string& text) {
  std::string got;
  char buf[4096];
  // The deadline is a point in time set once before the loop, so the 20 s bound the whole search
  // and not every read.
  stream.SetReadDeadline(MuxClock::now() + seconds(20));
  // Searches everything received so far, because the text may be split over several reads. The
  // result can also hold bytes before and after the text.
  while (got.find(text) == std::string::npos) {
    IoResult r = stream.Read(buf, sizeof buf);
    // Appended before the error is looked at, so bytes that arrive together with an error are
    // kept.
    got.append(buf, r.count);
    if (r.error) break;
  }
  return got;
}

// Opens a full host connection, with TLS when `identity` is given. On failure it records the error
// and returns an empty connection, so callers check `session` before they use the streams.
PluginConnection Connect(const HandshakeLine& line, const HostIdentity* identity = nullptr) {
  auto conn = DialPlugin(line, identity);
  if (!conn.ok()) {
    ADD_FAILURE() << conn.error().text();
    return {};
  }
  MuxConfig config;
  // Drops the log lines of the host's own side of the session, so they do not mix with the test
  // output.
  config.log_output = [](std::string_view) {};
  auto host = OpenPluginConnection(std::move(conn.value()), config);
  if (!host.ok()) {
    ADD_FAILURE() << host.error().text();
    return {};
  }
  return std::move(host.value());
}

TEST(PluginLaunch, WithoutTheCookieExplainsAndExitsWithStatusOne) {
  // A missing cookie value and a wrong one must be treated alike.
  for (const char* cookie : {"", "WHX"}) {
    testing::TempDir tmp;
    auto process = PluginProcess::Start(kPlugin, Env(tmp.path(), {{"EVENT_PLUGIN", cookie}}));
    ASSERT_TRUE(process.ok());
    EXPECT_EQ(process.value()->Wait(seconds(20)), 1);
    // No handshake line may appear, or a host would take the process for a usable plugin.
    EXPECT_EQ(process.value()->ReadStdoutRest(seconds(1)), "");
    // Waits for the last words of the message so that the comparison below sees the complete text.
    // Its result is not checked because that comparison fails anyway if the text is short.
    process.value()->WaitStderrContains("automatically\n", seconds(5));
    EXPECT_EQ(process.value()->Stderr(),
              "This binary is a plugin. These are not meant to be executed directly.\n"
              "Please execute the program that consumes these plugins, which will\n"
              "load any plugins automatically\n");
    // The refusal comes before any socket file is created.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}

TEST(PluginLaunch, AnnouncesVersionTwoWhateverTheHostLists) {
  struct Case {
    const char* versions;
    // The text that stderr must start with, or empty when no warning is expected.
    const char* warning;
  } cases[] = {{"1,x,3", "server sent invalid plugin version \"x\"{"}, {"5", ""}, {"2", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.versions);
    testing::TempDir tmp;
    Launched plugin = Launch(Env(tmp.path(), {{"PLUGIN_PROTOCOL_VERSIONS", c.versions}}));
    // The answer is 2 for a list without it ("1,x,3" or "5") just as for "2"; the list does not
    // steer the choice, and an unreadable entry causes a warning and not a failure.
    EXPECT_EQ(plugin.line.app_version, 2);
    EXPECT_EQ(plugin.line.core_version, 1);
    EXPECT_EQ(plugin.line.protocol, "netrpc");
    EXPECT_EQ(plugin.line.server_cert, "");
    // Waits for a later log line first; otherwise the check that no warning was written could pass
    // simply because stderr had not arrived yet.
    ASSERT_TRUE(plugin.process->WaitStderrContains("plugin address", seconds(5)));
    // The warning has no line end: the next JSON line follows right after it.
    if (*c.warning) {
      // `rfind(text, 0) == 0` tests for a prefix, so the warning has to be the very first output.
      EXPECT_EQ(plugin.process->Stderr().rfind(c.warning, 0), 0u) << plugin.process->Stderr();
    } else {
      EXPECT_EQ(plugin.process->Stderr().find("invalid plugin version"), std::string::npos);
    }
    Quit(plugin);
  }
}

TEST(PluginLaunch, SocketLivesInTmpdirWhileServingAndIsRemovedAfterQuit) {
  testing::TempDir tmp;
  // TMPDIR is given with a trailing slash on purpose: the prefix below contains a single slash, so
  // the plugin must not double it.
  Launched plugin = Launch(Env(tmp.path() + "/"));
  const std::string prefix = tmp.path() + "/plugin";
  EXPECT_EQ(plugin.line.network, "unix");
  ASSERT_EQ(plugin.line.address.rfind(prefix, 0), 0u) << plugin.line.address;
  // What follows "plugin" in the file name is digits and nothing else.
  EXPECT_TRUE(std::regex_match(plugin.line.address.substr(prefix.size()), std::regex("[0-9]+")));
  struct stat st {};
  ASSERT_EQ(::stat(plugin.line.address.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_TRUE(plugin.process->WaitStderrContains("plugin address", seconds(5)));
  EXPECT_TRUE(std::regex_search(
      plugin.process->Stderr(),
      std::regex(R"(\{"@level":"debug","@message":"plugin address","@timestamp":"[^"]+",)"
                 R"("address":")" +
                 plugin.line.address + R"(","network":"unix"\}\n)")))
      << plugin.process->Stderr();
  Quit(plugin);
  // Checked after Quit has seen the exit, since the file is present while the plugin serves.
  EXPECT_FALSE(std::filesystem::exists(plugin.line.address));
}

TEST(PluginLaunch, MissingTmpdirLogsInitErrorAndExitsWithStatusZero) {
  auto process = PluginProcess::Start(kPlugin, Env("/nonexistent-dir-for-plugin-tests"));
  ASSERT_TRUE(process.ok());
  // Failing to create the socket still ends with status 0, unlike a missing cookie, which gives 1.
  // A host notices it by the absent handshake line and the logged error.
  EXPECT_EQ(process.value()->Wait(seconds(20)), 0);
  EXPECT_EQ(process.value()->ReadStdoutRest(seconds(1)), "");
  process.value()->WaitStderrContains("}\n", seconds(5));
  // regex_match has to cover the whole of stderr, so this error line must be the only output.
  EXPECT_TRUE(std::regex_match(
      process.value()->Stderr(),
      std::regex(R"(\{"@level":"error","@message":"plugin init error","@timestamp":"[^"]+",)"
                 R"("error":"open /nonexistent-dir-for-plugin-tests/plugin[0-9]+: no such file )"
                 R"(or directory"\}\n)")))
      << process.value()->Stderr();
}

TEST(PluginLaunch, InterruptsAreCountedAndIgnored) {
  testing::TempDir tmp;
  Launched plugin = Launch(Env(tmp.path()));
  for (int count : {1, 2}) {
    // One signal at a time, with a wait for its log line in between: two pending SIGINTs may be
    // merged into one, and the count would then stop at 1.
    plugin.process->Signal(SIGINT);
    ASSERT_TRUE(plugin.process->WaitStderrContains(
        "\"@message\":\"plugin received interrupt signal, ignoring\",\"@timestamp\"", seconds(10)));
    // In the second round the message text is already there from the first, so it is the count
    // that proves the second signal was handled.
    ASSERT_TRUE(plugin.process->WaitStderrContains("\"count\":" + std::to_string(count) + "}\n",
                                                   seconds(10)))
        << plugin.process->Stderr();
  }
  EXPECT_TRUE(plugin.process->Stderr().find(R"({"@level":"trace",)") != std::string::npos);
  // No exit status after 100 ms means the process is still running after both interrupts.
  EXPECT_EQ(plugin.process->Wait(std::chrono::milliseconds(100)), std::nullopt);
  Quit(plugin);
}

// Opens the control, standard-output and standard-error streams (1, 3, 5) as a host does, with
// raw frames, and checks the plugin's acknowledgements.
void OpenHostStreams(testing::RawPeer& peer) {
  // The arguments are type, flags, stream id and length. The three opening frames go out in a
  // single write, and the acknowledgements are expected in the same order, with nothing in
  // between.
  ASSERT_TRUE(peer.Write(RawFrameBytes(1, kMuxFlagSyn, 1, 0) + RawFrameBytes(1, kMuxFlagSyn, 3, 0) +
                         RawFrameBytes(1, kMuxFlagSyn, 5, 0)));
  for (uint32_t id : {1u, 3u, 5u}) {
    EXPECT_EQ(*peer.ReadFrame(seconds(20)), (RawFrame{0, 1, kMuxFlagAck, id, 0, ""}));
  }
}

TEST(PluginHostLink, MissingStreamLineTravelsOnTheThirdStream) {
  testing::TempDir tmp;
  Launched plugin = Launch(Env(tmp.path()));
  auto peer = RawConnect(plugin.line.address);
  OpenHostStreams(*peer);
  // Stream 99 was not opened, so this frame makes the plugin log exactly one known line.
  ASSERT_TRUE(peer->Write(RawFrameBytes(1, 0, 99, 0)));
  std::string on_stderr_stream;
  const std::string expected =
      " [WARN] mux: frame for missing stream: Vsn:0 Type:1 Flags:0 StreamID:99 Length:0\n";
  // The line may arrive in pieces, so the bodies are joined until the expected text is complete.
  while (on_stderr_stream.find(expected) == std::string::npos) {
    auto frame = peer->ReadFrame(seconds(20));
    ASSERT_TRUE(frame.has_value()) << on_stderr_stream;
    // The plugin may probe the connection while the test waits. The answer repeats the length it
    // sent, which is how a ping is matched with its reply.
    if (frame->type == 2 && (frame->flags & kMuxFlagSyn) != 0) {  // keep-alive
      peer->Write(RawFrameBytes(2, kMuxFlagAck, 0, frame->length));
      continue;
    }
    ASSERT_EQ(frame->type, 0);
    // Log text must travel on stream 5, the standard-error stream, and not on the control or
    // standard-output stream.
    ASSERT_EQ(frame->stream_id, 5u) << frame->body;
    on_stderr_stream += frame->body;
  }
  EXPECT_TRUE(std::regex_search(on_stderr_stream,
                                std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[WARN\])")))
      << on_stderr_stream;
  // Nothing of it reached the launch-time standard error.
  EXPECT_EQ(plugin.process->Stderr().find("missing stream"), std::string::npos);
  Quit(plugin);
}

// A host that reads its socket but never the standard-error stream: the stream's window runs
// out, the pipe behind it fills, and the many lines a misbehaving host provokes must still not
// stop the session from reading frames (here: answering a ping).
TEST(PluginHostLink, UnreadStderrStreamDoesNotStopTheSession) {
  testing::TempDir tmp;
  Launched plugin = Launch(Env(tmp.path()));
  auto peer = RawConnect(plugin.line.address);
  OpenHostStreams(*peer);
  // About 500 KB of "frame for missing stream" lines: more than the stream's window and the
  // pipe hold together.
  std::string bad;
  for (int i = 0; i < 6000; ++i) bad += RawFrameBytes(1, 0, 99, 0);
  // Sent from a second thread because the main thread has to read meanwhile; with both in one
  // thread, full socket buffers could block the two sides against each other. The ping comes last,
  // so its answer shows that the session has read past all 6000 bad frames.
  std::thread sender([&] { EXPECT_TRUE(peer->Write(bad + RawFrameBytes(2, kMuxFlagSyn, 0, 77))); });
  size_t stderr_bytes = 0;
  bool answered = false;
  while (!answered) {
    auto frame = peer->ReadFrame(seconds(30));
    if (!frame.has_value()) break;
    // The value 77 tells this answer from other ping traffic.
    if (frame->type == 2 && (frame->flags & kMuxFlagAck) != 0 && frame->length == 77) {
      answered = true;
    } else if (frame->type == 0 && frame->stream_id == 5) {
      // The bytes are counted but the window is not enlarged: no window update is sent for stream
      // 5, so the plugin has to stop at the initial 262144 bytes.
      stderr_bytes += frame->body.size();
    }
  }
  sender.join();
  EXPECT_TRUE(answered) << "no ping answer; " << stderr_bytes << " bytes of stderr seen";
  EXPECT_LE(stderr_bytes, 262144u);  // never beyond the window the host granted
  Quit(plugin);
}

TEST(PluginHostLink, RedirectedOutputReachesTheHostAndTheProcessOutlivesConnections) {
  testing::TempDir tmp;
  Launched plugin = Launch(Env(tmp.path()));
  {
    // The inner scope ends this connection while the process goes on, which the later connections
    // rely on.
    PluginConnection host = Connect(plugin.line);
    ASSERT_TRUE(host.session);
    ASSERT_TRUE(plugin.process->WriteStdin("out hello from stdout\nerr hello from stderr\n"));
    EXPECT_EQ(ReadUntil(*host.stdout_stream, "\n"), "hello from stdout\n");
    EXPECT_EQ(ReadUntil(*host.stderr_stream, "\n"), "hello from stderr\n");
  }
  // Garbage on a second connection ends only that connection.
  {
    auto peer = RawConnect(plugin.line.address);
    // The first byte of a frame is the protocol version, and "G" is 71 in ASCII, hence "Invalid
    // protocol version: 71" in the log checked below.
    ASSERT_TRUE(peer->Write("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(peer->WaitClosed(seconds(20)));
  }
  // A connection that ends in the middle of a frame, too (the host still reads, so the plugin's
  // acknowledgement goes out and the short body is what ends the session).
  {
    auto peer = RawConnect(plugin.line.address);
    // The header announces 1000 body bytes but only the 7 of "partial" follow. Shutting down the
    // write side then ends the input inside the body, which gives the "unexpected EOF" line
    // checked below.
    ASSERT_TRUE(peer->Write(RawFrameBytes(0, kMuxFlagSyn, 1, 1000, "partial")));
    peer->ShutdownWrite();
    EXPECT_TRUE(peer->WaitClosed(seconds(20)));
  }
  // A new connection gets the output written meanwhile, including the diagnostic lines of the
  // sessions that failed.
  PluginConnection again = Connect(plugin.line);
  ASSERT_TRUE(again.session);
  ASSERT_TRUE(plugin.process->WriteStdin("out second\n"));
  // Equality, not a search: output the first connection has already read must not be sent again.
  EXPECT_EQ(ReadUntil(*again.stdout_stream, "second\n"), "second\n");
  // Waits for the message of the later failure; the version error came from the earlier
  // connection, so it should already be in the text by then.
  const std::string errors = ReadUntil(*again.stderr_stream, "Failed to read stream data");
  EXPECT_NE(errors.find("[ERR] mux: Invalid protocol version: 71\n"), std::string::npos) << errors;
  EXPECT_NE(errors.find("[ERR] mux: Failed to read stream data: unexpected EOF\n"),
            std::string::npos)
      << errors;
  // Nothing after the handshake line ever reached the launch-time standard output.
  Quit(plugin);
  // Read after the exit, so output written during shutdown would be found too.
  EXPECT_EQ(plugin.process->ReadStdoutRest(seconds(1)), "");
}

TEST(PluginHostLink, AutomaticMutualTlsWithTheHostCertificate) {
  // Two identities: the plugin is told about the first one only, and the second plays a host it
  // does not know.
  auto host_identity = GenerateCertificate();
  auto stranger = GenerateCertificate();
  ASSERT_TRUE(host_identity.ok() && stranger.ok());
  testing::TempDir tmp;
  Launched plugin = Launch(Env(tmp.path(), {{"PLUGIN_CLIENT_CERT", host_identity->cert_pem}}));
  ASSERT_FALSE(plugin.line.server_cert.empty());
  // The certificate travels as base64 without padding, so a decoder that insists on "=" would
  // reject it.
  EXPECT_EQ(plugin.line.server_cert.find('='), std::string::npos);
  auto der = DecodeUnpaddedBase64(plugin.line.server_cert);
  ASSERT_TRUE(der.ok());
  // d2i_X509 moves the pointer it is given, so it gets a separate one and the decoded buffer stays
  // untouched.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(cert, nullptr);
  // The certificate must be valid for the name "localhost" and hold a 521-bit key.
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert)), 521);
  X509_free(cert);
  EXPECT_TRUE(plugin.process->WaitStderrContains(
      R"({"@level":"info","@message":"configuring server automatic mTLS",)", seconds(5)));

  {
    PluginConnection host = Connect(plugin.line, &*host_identity);
    ASSERT_TRUE(host.session);
    ASSERT_TRUE(plugin.process->WriteStdin("out over tls\n"));
    EXPECT_EQ(ReadUntil(*host.stdout_stream, "\n"), "over tls\n");
  }
  {
    // Dialing succeeds even for the unknown host. The refusal may show up while the connection is
    // opened or only afterwards, so both outcomes are accepted; in the second case the session
    // must end within 20 s and a read must fail.
    auto conn = DialPlugin(plugin.line, &*stranger);
    ASSERT_TRUE(conn.ok());
    MuxConfig config;
    config.log_output = [](std::string_view) {};
    auto host = OpenPluginConnection(std::move(conn.value()), config);
    if (host.ok()) {
      EXPECT_TRUE(host->session->WaitFor(seconds(20)));
      char buf[16];
      EXPECT_TRUE(host->stdout_stream->Read(buf, sizeof buf).error);
    }
  }
  Quit(plugin);
}

TEST(PluginHostLink, UnreadableClientCertificateIsLoggedAndNoHostIsAccepted) {
  testing::TempDir tmp;
  Launched plugin = Launch(Env(tmp.path(), {{"PLUGIN_CLIENT_CERT", "not <a> cert"}}));
  // The plugin still announces its own certificate, so an unreadable client certificate does not
  // turn TLS off.
  EXPECT_FALSE(plugin.line.server_cert.empty());
  ASSERT_TRUE(plugin.process->WaitStderrContains(
      R"("@message":"client cert provided but failed to parse",)", seconds(5)));
  EXPECT_NE(plugin.process->Stderr().find(R"("cert":"not \u003ca\u003e cert"})"), std::string::npos)
      << plugin.process->Stderr();
  auto host_identity = GenerateCertificate();
  ASSERT_TRUE(host_identity.ok());
  auto conn = DialPlugin(plugin.line, &*host_identity);
  ASSERT_TRUE(conn.ok());
  MuxConfig config;
  config.log_output = [](std::string_view) {};
  auto host = OpenPluginConnection(std::move(conn.value()), config);
  // As with the unknown host above, an open that succeeds at first is accepted, provided the
  // plugin then ends the session.
  if (host.ok()) {
    EXPECT_TRUE(host->session->WaitFor(seconds(20)));
  }
  Quit(plugin);
}

}  // namespace
}  // namespace whk
