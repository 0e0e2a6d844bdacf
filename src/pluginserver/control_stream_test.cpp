// The control stream of one connection as a host sees it: Control and Dispenser, pairing a
// broker stream, the Plugin service on it, and the dispense-error line.
#include "pluginserver/control_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "eventplugin/event_plugin_rpc.h"
#include "pluginserver/stream_broker.h"
#include "rpc/mux_rpc_conn.h"
#include "rpc/rpc_client.h"
#include "support/mux_test_util.h"

namespace whk {
namespace {

using namespace std::chrono_literals;

// Two operations do more than return empty text: the "fail" event shows that an error text reaches
// the host, and the "cfg:" prefix shows that the argument arrived at the plugin.
class Stub final : public EventPlugin {
 public:
  Result<std::string> PreEventoMySql(const EventPluginArgs&) override { return std::string(); }
  Result<std::string> PostEventoMySql(const EventPluginArgs& a) override {
    if (a.TipoEvento == "fail") return Error::New("Failed to send message: refused");
    return std::string();
  }
  Result<std::string> PreEventoActivex(const EventPluginArgs&) override { return std::string(); }
  Result<std::string> PostEventoActivex(const EventPluginArgs&) override { return std::string(); }
  Result<std::string> SetConfigMySQL(const ConfigMYSQL&) override { return std::string(); }
  Result<std::string> SetConfigActivex(const std::string& c) override { return "cfg:" + c; }
};

// The accepting side of a session pair serves the control stream; the test is the host.
class ControlFixture {
 public:
  explicit ControlFixture(StreamBrokerOptions broker_options = {}) {
    // Non-blocking, so that Log() returns at once when nothing has been written.
    EXPECT_TRUE(OpenPipe(log_pipe_, O_CLOEXEC | O_NONBLOCK));
    log_ = std::make_unique<TextLogger>(log_pipe_.write.get());
    state_.plugins = {{"eventos", std::make_shared<Stub>()}};
    state_.log = log_.get();
    state_.broker_options = broker_options;
    auto [opened, accepted] = pair_.Connect();
    // ServeControlStream blocks until the session ends, so it needs a thread of its own. Its
    // context refers to pair_ and state_, which must outlive that thread.
    serving_ = std::thread([this, accepted] {
      ConnectionContext context{*pair_.server, accepted, state_};
      ServeControlStream(context);
    });
    control = std::make_unique<RpcClient>(std::make_shared<MuxRpcConn>(opened));
  }
  ~ControlFixture() {
    // Close before joining: the serving thread waits for the session to end, so joining first
    // would hang.
    pair_.client->Close();
    serving_.join();
    control.reset();
  }

  // Opens a broker stream for `id`, checks the echo, and returns a client of the Plugin
  // service on it.
  std::unique_ptr<EventPluginRPCClient> Pair(uint32_t id) {
    auto stream = pair_.client->OpenStream();
    EXPECT_TRUE(stream.ok());
    const std::string preamble = EncodeBrokerId(id);
    EXPECT_FALSE(stream.value()->Write(preamble.data(), preamble.size()).error);
    // The echo must be taken off the stream before the RPC client is attached, or its four bytes
    // would be read as the start of a reply.
    EXPECT_EQ(testing::ReadStreamExact(*stream.value(), 4), preamble);
    return std::make_unique<EventPluginRPCClient>(
        std::make_shared<RpcClient>(std::make_shared<MuxRpcConn>(stream.value())));
  }

  // The logger's output so far.
  std::string Log() {
    char buf[4096];
    const ssize_t n = ::read(log_pipe_.read.get(), buf, sizeof buf);
    // An empty pipe makes read return -1, which leaves the text as it was; the result grows from
    // call to call and is never reset.
    if (n > 0) log_text_.append(buf, static_cast<size_t>(n));
    return log_text_;
  }

  bool done() const { return state_.done.fired(); }

  std::unique_ptr<RpcClient> control;

 private:
  testing::SessionPair pair_;
  PipeFds log_pipe_;  // outlives log_, which writes to it
  std::string log_text_;
  std::unique_ptr<TextLogger> log_;
  ServingState state_;
  std::thread serving_;
};

TEST(ControlStream, DispensePairAndCallTheSixOperations) {
  ControlFixture f;
  // Starts at 0 so that the 1 expected below can only come from the reply.
  uint32_t id = 0;
  ASSERT_FALSE(f.control->Call("Dispenser.Dispense", std::string("eventos"), &id));
  EXPECT_EQ(id, 1u);
  auto plugin = f.Pair(id);
  const EventPluginArgs args{"p", "insert", "{}", "1"};
  EXPECT_EQ(plugin->PreEventoMySql(args).value(), "");
  EXPECT_EQ(plugin->PostEventoMySql(args).value(), "");
  EXPECT_EQ(plugin->PreEventoActivex(args).value(), "");
  EXPECT_EQ(plugin->PostEventoActivex(args).value(), "");
  EXPECT_EQ(plugin->SetConfigMySQL(ConfigMYSQL{}).value(), "");
  EXPECT_EQ(plugin->SetConfigActivex("x").value(), "cfg:x");
  // The service error must arrive with its text unchanged, without a prefix from the RPC layer.
  Result<std::string> failed = plugin->PostEventoMySql(EventPluginArgs{"", "fail", "", ""});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "Failed to send message: refused");

  // A second Dispense gives the next id and a stream of its own.
  ASSERT_FALSE(f.control->Call("Dispenser.Dispense", std::string("eventos"), &id));
  EXPECT_EQ(id, 2u);
  auto second = f.Pair(id);
  // Call both clients, to show that pairing the second stream left the first one working.
  EXPECT_TRUE(second->PostEventoMySql(args).ok());
  EXPECT_TRUE(plugin->PostEventoMySql(args).ok());

  // Each stream offers only its own services.
  EmptyRecord empty;
  std::vector<uint8_t> bytes;
  EXPECT_EQ(f.control->Call("Plugin.PostEventoMySql", args, &bytes).text(),
            "rpc: can't find service Plugin.PostEventoMySql");
  EXPECT_EQ(plugin->client().Call("Control.Ping", true, &empty).text(),
            "rpc: can't find service Control.Ping");
  // Failed calls are reported to the caller only; the plugin's log stays empty.
  EXPECT_EQ(f.Log(), "");
}

TEST(ControlStream, UnknownPluginPingAndQuitOnce) {
  ControlFixture f;
  // A start value that no Dispense here returns, so the id of 1 checked at the end must have been
  // written by the successful call.
  uint32_t id = 99;
  EXPECT_EQ(f.control->Call("Dispenser.Dispense", std::string("other"), &id).text(),
            "unknown plugin type: other");
  EmptyRecord empty;
  // Ping succeeds with either value of its argument and, as the check below shows, does not fire
  // `done`.
  EXPECT_FALSE(f.control->Call("Control.Ping", false, &empty));
  EXPECT_FALSE(f.control->Call("Control.Ping", true, &empty));
  EXPECT_FALSE(f.done());
  EXPECT_FALSE(f.control->Call("Control.Quit", true, &empty));
  EXPECT_TRUE(f.done());
  // A repeated Quit succeeds too, and `done` stays fired. Quit does not end the connection by
  // itself: the Dispense that follows is still served.
  EXPECT_FALSE(f.control->Call("Control.Quit", false, &empty));
  EXPECT_TRUE(f.done());
  // The failed Dispense used no id.
  ASSERT_FALSE(f.control->Call("Dispenser.Dispense", std::string("eventos"), &id));
  EXPECT_EQ(id, 1u);
}

TEST(ControlStream, DispensedIdNeverPairedIsLogged) {
  // Short broker time-outs make the unpaired id expire quickly.
  ControlFixture f(StreamBrokerOptions{100ms, 100ms, 100ms});
  uint32_t id = 0;
  ASSERT_FALSE(f.control->Call("Dispenser.Dispense", std::string("eventos"), &id));
  std::string log;
  // The line is written by another task at a time the test cannot know, so poll for it: at most
  // 500 rounds of 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && log.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    log = f.Log();
  }
  // "YYYY/MM/DD HH:MM:SS " then the line.
  ASSERT_EQ(log.size(), 20 + std::string("[ERR] plugin: plugin dispense error: eventos: "
                                         "timeout waiting for accept\n")
                                 .size())
      << log;
  // The time stamp takes 20 characters: 10 for the date, a blank, 8 for the time and another
  // blank.
  EXPECT_EQ(log.substr(20),
            "[ERR] plugin: plugin dispense error: eventos: timeout waiting for accept\n");
  // Spot checks of the stamp's layout: index 4 follows the four-digit year, and index 13 follows
  // the hour at 11 and 12.
  EXPECT_EQ(log[4], '/');
  EXPECT_EQ(log[13], ':');
}

}  // namespace
}  // namespace whk
