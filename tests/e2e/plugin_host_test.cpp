// The real webhooks executable driven by PluginHost as its host drives it: launch, handshake,
// control stream, dispense and pairing, the six event operations, the exact bytes of a call,
// failures, and quit. No target matches the events posted here, so no broker is needed (the
// consumer waits a minute before its first connection).
#include "pluginhost/plugin_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/codec_test_util.h"
#include "support/mux_test_util.h"
#include "support/temp_dir.h"

namespace whk {
namespace {

using std::chrono::seconds;

// Starts the real executable through PluginHost and talks to it over the control stream and over
// broker streams that are dispensed by name and then paired by id. Each test builds a
// WebhooksHost, which writes this configuration and launches the process, checks that the launch
// gave a host, and finishes with QuitAndCheck. The single target takes the event type "alta",
// while the calls here send "baja", "B" or an empty type, so a successful call answers with an
// empty string and nothing is delivered. Some tests go through EventPluginRPCClient; others write
// raw bytes on a paired stream to fix the wire format or to break it.
const char kConfig[] =
    "targets:\n"
    "  - endpoint: http://127.0.0.1:9/hook\n"
    "    expectCode: 200\n"
    "    events: [alta]\n"
    "rabbitmq:\n"
    "  user: guest\n"
    "  pass: guest\n"
    "  url: 127.0.0.1:9\n";

// A scratch working directory with the configuration, serving also as TMPDIR.
class WebhooksHost {
 public:
  // A constructor cannot use ASSERT macros, so a failed launch is recorded with ADD_FAILURE and
  // leaves `host` null. That is why every test checks `w.host` before its first use.
  explicit WebhooksHost(bool mutual_tls = false) {
    // Must precede the launch: the process looks for webhooks.yaml in its working directory.
    dir_.WriteFile("webhooks.yaml", kConfig);
    PluginHostOptions options;
    options.executable = WEBHOOKS_BINARY_DIR "/webhooks";
    options.work_dir = dir_.path();
    // The two empty entries override whatever the test runner's own environment holds for these
    // variables, so the handshake depends on the options set here and not on the machine.
    options.env = {
        {"TMPDIR", dir_.path()}, {"PLUGIN_PROTOCOL_VERSIONS", ""}, {"PLUGIN_CLIENT_CERT", ""}};
    options.mutual_tls = mutual_tls;
    Result<std::unique_ptr<PluginHost>> launched = PluginHost::Launch(std::move(options));
    if (!launched.ok()) {
      ADD_FAILURE() << launched.error().text();
      return;
    }
    host = std::move(launched.value());
  }

  // Quit, then the exit status 0 and the socket file gone.
  void QuitAndCheck() {
    // Quit, Ping and the error of a Write test as true when they failed, hence ASSERT_FALSE for
    // success throughout these tests.
    ASSERT_FALSE(host->Quit());
    EXPECT_EQ(host->WaitExit(seconds(20)), 0) << host->process().Stderr();
    // Checked after WaitExit, because the socket file has to exist as long as the plugin serves.
    // ENOENT on the next line tells a removed file from one that is merely inaccessible, and errno
    // has to be read before another system call changes it.
    EXPECT_NE(::access(host->handshake().address.c_str(), F_OK), 0);
    EXPECT_EQ(errno, ENOENT);
  }

  // Null after a failed launch.
  std::unique_ptr<PluginHost> host;

 private:
  testing::TempDir dir_;
};

TEST(WebhooksHostLink, HandshakePingDispensePairAndTheSixOperationsThenQuit) {
  WebhooksHost w;
  ASSERT_TRUE(w.host);
  const HandshakeLine& line = w.host->handshake();
  // The handshake is checked before any traffic: application version 2, a unix socket whose file
  // already exists, and no server certificate because mutual TLS is off.
  EXPECT_EQ(line.app_version, 2);
  EXPECT_EQ(line.network, "unix");
  EXPECT_EQ(line.protocol, "netrpc");
  EXPECT_EQ(line.server_cert, "");
  EXPECT_EQ(::access(line.address.c_str(), F_OK), 0);

  ASSERT_FALSE(w.host->Ping());
  Result<std::shared_ptr<EventPluginRPCClient>> plugin = w.host->OpenEventPlugin();
  ASSERT_TRUE(plugin.ok()) << plugin.error().text();
  EventPlugin& ops = *plugin.value();
  const EventPluginArgs args{"mysql", "baja", R"({"id":7})", "7"};  // no target takes "baja"
  EXPECT_EQ(ops.PreEventoMySql(args).value(), "");
  EXPECT_EQ(ops.PostEventoMySql(args).value(), "");
  EXPECT_EQ(ops.PreEventoActivex(args).value(), "");
  EXPECT_EQ(ops.PostEventoActivex(args).value(), "");
  EXPECT_EQ(ops.SetConfigMySQL(ConfigMYSQL{"u", "p", "h", "3306", "db"}).value(), "");
  EXPECT_EQ(ops.SetConfigActivex("cfg").value(), "");
  // Repeated after the six operations to show that calls on the broker stream left the control
  // stream usable.
  ASSERT_FALSE(w.host->Ping());
  w.QuitAndCheck();
}

TEST(WebhooksHostLink, UnknownNamesFailWithTheirExactTexts) {
  WebhooksHost w;
  ASSERT_TRUE(w.host);
  EmptyRecord empty;
  std::vector<uint8_t> bytes;
  // The three calls on the control stream fail at different steps of the name lookup.
  // "Control.Restart" names a known service with an unknown method, "Plugin.PostEventoMySql" names
  // a service that exists on broker streams but not here, and "ControlPing" has no dot to separate
  // service from method.
  EXPECT_EQ(w.host->control().Call("Control.Restart", true, &empty).text(),
            "rpc: can't find method Control.Restart");
  EXPECT_EQ(w.host->control().Call("Plugin.PostEventoMySql", EventPluginArgs{}, &bytes).text(),
            "rpc: can't find service Plugin.PostEventoMySql");
  EXPECT_EQ(w.host->control().Call("ControlPing", true, &empty).text(),
            "rpc: service/method request ill-formed: ControlPing");
  Result<uint32_t> unknown = w.host->Dispense("otro");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "unknown plugin type: otro");

  Result<std::shared_ptr<EventPluginRPCClient>> plugin = w.host->OpenEventPlugin();
  ASSERT_TRUE(plugin.ok()) << plugin.error().text();
  RpcClient& broker = plugin.value()->client();
  // The mirror image on a broker stream: "Plugin" is known here and "Control" is not. The
  // lower-case p shows that method names are matched with their case.
  EXPECT_EQ(broker.Call("Plugin.postEventoMySql", EventPluginArgs{}, &bytes).text(),
            "rpc: can't find method Plugin.postEventoMySql");
  EXPECT_EQ(broker.Call("Control.Ping", true, &empty).text(),
            "rpc: can't find service Control.Ping");
  // An argument of the wrong kind; the stream goes on.
  EXPECT_EQ(broker.Call("Plugin.PostEventoMySql", std::string("x"), &bytes).text(),
            "record: type mismatch in decoder: want struct type EventPluginArgs; got non-struct");
  // Uses the same client as the failed calls above, so it succeeds only if the rejected argument
  // was consumed whole and the next request starts at the right byte.
  EXPECT_TRUE(plugin.value()->PostEventoMySql(EventPluginArgs{}).ok());
  w.QuitAndCheck();
}

// The bytes of the first call on a new broker stream, both ways, after the id and its echo.
TEST(WebhooksHostLink, FirstCallOnABrokerStreamByteForByte) {
  using testing::HexOf;
  using testing::Wire;
  // Works on the raw stream instead of EventPluginRPCClient, so a change in the client's encoder
  // cannot hide a change in what the plugin accepts or sends.
  WebhooksHost w;
  ASSERT_TRUE(w.host);
  Result<uint32_t> id = w.host->Dispense("eventos");
  ASSERT_TRUE(id.ok());
  // Ids start at 1 in a fresh process; this is its first Dispense.
  EXPECT_EQ(*id, 1u);
  Result<std::shared_ptr<MuxStream>> stream = w.host->PairStream(*id);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  // Four messages in order: the definition of Request, the request header with the method name,
  // the definition of EventPluginArgs, and the argument itself. The reply below has the same
  // pattern with Response, but its empty string result needs no definition.
  const std::string call =
      Wire(R"(2E 7F 03 01 01 07 "Request" 01 FF 80 00 01 02 01 0D "ServiceMethod" 01 0C 00 01 03
              "Seq" 01 06 00 00 00)") +
      Wire(R"(1B FF 80 01 16 "Plugin.PostEventoMySql" 00)") +
      Wire(R"(5A FF 81 03 01 01 0F "EventPluginArgs" 01 FF 82 00 01 04 01 11 "TipoProcesamiento"
              01 0C 00 01 0A "TipoEvento" 01 0C 00 01 06 "Evento" 01 0A 00 01 08 "IDEvento" 01 0C
              00 00 00)") +
      Wire("10 FF 82 01 01 41 01 01 42 01 02 7B 7D 01 01 37 00");
  ASSERT_FALSE(stream.value()->Write(call.data(), call.size()).error);
  const std::string reply =
      Wire(R"(39 7F 03 01 01 08 "Response" 01 FF 80 00 01 03 01 0D "ServiceMethod" 01 0C 00 01 03
              "Seq" 01 06 00 01 05 "Error" 01 0C 00 00 00)") +
      Wire(R"(1B FF 80 01 16 "Plugin.PostEventoMySql" 00)") + Wire("03 0A 00 00");
  // Reads exactly the expected number of bytes, so the test does not wait for more. A surplus byte
  // would turn up at the start of the second reply and fail the comparison there.
  EXPECT_EQ(HexOf(testing::ReadStreamExact(*stream.value(), reply.size())), HexOf(reply));
  // The second call carries no definitions.
  const std::string second = Wire(R"(1D FF 80 01 16 "Plugin.PostEventoMySql" 01 01 00)") +
                             Wire("09 FF 82 02 01 42 02 01 37 00");
  ASSERT_FALSE(stream.value()->Write(second.data(), second.size()).error);
  const std::string second_reply =
      Wire(R"(1D FF 80 01 16 "Plugin.PostEventoMySql" 01 01 00)") + Wire("03 0A 00 00");
  EXPECT_EQ(HexOf(testing::ReadStreamExact(*stream.value(), second_reply.size())),
            HexOf(second_reply));
  w.QuitAndCheck();
}

// Hostile bytes on one broker stream end that stream only.
TEST(WebhooksHostLink, GarbageOnABrokerStreamClosesItAndTheRestGoesOn) {
  using testing::Wire;
  WebhooksHost w;
  ASSERT_TRUE(w.host);
  const std::string garbage[] = {
      Wire("FB 02 00 00 00 00"),                       // a count of 2^33
      Wire("F7 01 02 03 04 05 06 07 08 09"),           // a count of nine bytes
      Wire("04 13 03 00 00"),                          // a definition under id 10
      Wire("0C FF 80 01 F8 7F FF FF FF FF FF FF FF"),  // a value of a type never defined
  };
  // Each sample gets its own dispensed id and stream, since the previous stream is finished once
  // the plugin has rejected its bytes.
  for (const std::string& bytes : garbage) {
    Result<uint32_t> id = w.host->Dispense("eventos");
    ASSERT_TRUE(id.ok());
    Result<std::shared_ptr<MuxStream>> stream = w.host->PairStream(*id);
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    ASSERT_FALSE(stream.value()->Write(bytes.data(), bytes.size()).error);
    // Reads until the plugin ends the stream. `rest` must be empty, so no error reply is sent
    // first, and `end` must be the end-of-stream condition and not some other read error.
    auto [rest, end] = testing::ReadStreamAll(*stream.value());
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(IsEndOfStream(end)) << end.text();
  }
  // The control stream, a fresh dispense and an ordinary call still work on the same connection
  // after four rejected streams.
  ASSERT_FALSE(w.host->Ping());
  Result<std::shared_ptr<EventPluginRPCClient>> plugin = w.host->OpenEventPlugin();
  ASSERT_TRUE(plugin.ok());
  EXPECT_TRUE(plugin.value()->PostEventoMySql(EventPluginArgs{}).ok());
  w.QuitAndCheck();
}

TEST(WebhooksHostLink, ConcurrentCallsOnSeveralBrokerStreams) {
  WebhooksHost w;
  ASSERT_TRUE(w.host);
  std::vector<std::shared_ptr<EventPluginRPCClient>> plugins;
  for (int i = 0; i < 4; ++i) {
    Result<std::shared_ptr<EventPluginRPCClient>> plugin = w.host->OpenEventPlugin();
    ASSERT_TRUE(plugin.ok()) << plugin.error().text();
    plugins.push_back(plugin.value());
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. Eight threads
    // share four clients: threads 0 and 4 both use client 0, so calls overlap within one stream as
    // well as between streams.
    tasks.emplace_back([&, t] {
      EventPlugin& ops = *plugins[t % plugins.size()];
      for (int i = 0; i < 200; ++i) {
        const EventPluginArgs args{"", "baja", std::to_string(i), std::to_string(t)};
        Result<std::string> r = (i % 2) ? ops.PostEventoMySql(args) : ops.PreEventoMySql(args);
        // Counts a failed call or a non-empty answer. `r->empty()` is evaluated only when the call
        // succeeded. With 8 threads of 200 calls, 1600 answers are checked.
        if (!r.ok() || !r->empty()) ++failures;
      }
    });
  }
  // The threads use `plugins` and `failures` by reference, so they must be joined before the count
  // is read and the plugin is told to quit.
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  w.QuitAndCheck();
}

TEST(WebhooksHostLink, MutualTlsConnection) {
  WebhooksHost w(/*mutual_tls=*/true);
  ASSERT_TRUE(w.host);
  // With mutual TLS the handshake line carries the plugin's certificate; the plain launch above
  // expects this field empty. The ping and the call then show that both kinds of stream work over
  // the encrypted connection.
  EXPECT_NE(w.host->handshake().server_cert, "");
  ASSERT_FALSE(w.host->Ping());
  Result<std::shared_ptr<EventPluginRPCClient>> plugin = w.host->OpenEventPlugin();
  ASSERT_TRUE(plugin.ok()) << plugin.error().text();
  EXPECT_TRUE(plugin.value()->PostEventoMySql(EventPluginArgs{"", "baja", "", "1"}).ok());
  w.QuitAndCheck();
}

// An id that is never paired: after the claim's 5 s the plugin says so on its launch-time
// standard error and keeps serving.
TEST(WebhooksHostLink, DispensedIdNeverPairedIsReported) {
  WebhooksHost w;
  ASSERT_TRUE(w.host);
  // The id is dropped on purpose, so no stream ever claims it.
  ASSERT_TRUE(w.host->Dispense("eventos").ok());
  // The 20 s limit leaves ample room beyond the 5 s claim. Stderr is printed on failure because it
  // shows what the plugin logged instead.
  EXPECT_TRUE(w.host->process().WaitStderrContains(
      " [ERR] plugin: plugin dispense error: eventos: timeout waiting for accept\n", seconds(20)))
      << w.host->process().Stderr();
  ASSERT_FALSE(w.host->Ping());
  w.QuitAndCheck();
}

}  // namespace
}  // namespace whk
