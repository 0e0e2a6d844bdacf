// RpcServer on a socket pair, with the test as the caller: the byte-exact exchanges of the
// host link, the lookup and decoding failures, concurrent calls, and how serving ends.
#include "rpc/rpc_server.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "rpc/record_encoder.h"
#include "rpc/rpc_errors.h"
#include "rpc/rpc_headers.h"
#include "support/codec_test_util.h"
#include "support/rpc_test_util.h"
#include "support/test_records.h"

namespace whk {
namespace {

using testing::EventArgs;
using testing::Gate;
using testing::HexOf;
using testing::LineLog;
using testing::ServedStream;
using testing::Wire;

const char kRequestDefinition[] =
    R"(2E 7F 03 01 01 07 "Request" 01 FF 80 00 01 02 01 0D "ServiceMethod" 01 0C 00 01 03 "Seq"
       01 06 00 00 00)";
const char kArgsDefinition[] =
    R"(5A FF 81 03 01 01 0F "EventPluginArgs" 01 FF 82 00 01 04 01 11 "TipoProcesamiento" 01 0C
       00 01 0A "TipoEvento" 01 0C 00 01 06 "Evento" 01 0A 00 01 08 "IDEvento" 01 0C 00 00 00)";
const char kArgsValue[] = "10 FF 82 01 01 41 01 01 42 01 02 7B 7D 01 01 37 00";
const char kResponseDefinition[] =
    R"(39 7F 03 01 01 08 "Response" 01 FF 80 00 01 03 01 0D "ServiceMethod" 01 0C 00 01 03 "Seq"
       01 06 00 01 05 "Error" 01 0C 00 00 00)";
const char kEmptyRecordDefinition[] = "0A FF 81 03 01 02 FF 82 00 00 00";
const char kEmptyRecordValue[] = "03 FF 82 00";
const char kEmptyBytesReply[] = "03 0A 00 00";
const char kTrue[] = "03 02 00 01";

// The event service of the tests: records what it receives; some methods fail or wait.
class PluginService {
 public:
  Error PostEventoMySql(const EventArgs& args, std::vector<uint8_t>*) {
    MutexLock lock(mu_);
    received_.push_back(args);
    return Error();
  }
  Error Fail(const EventArgs&, std::vector<uint8_t>*) { return Error::New("boom"); }
  std::vector<EventArgs> received() {
    MutexLock lock(mu_);
    return received_;
  }

 private:
  Mutex mu_;
  std::vector<EventArgs> received_;
};

// Methods of other shapes and behaviours.
class ToolService {
 public:
  Gate gate;
  Error Ping(const bool&, EmptyRecord*) { return Error(); }
  Error Dispense(const std::string& name, uint32_t* id) {
    if (name != "eventos") return Error::New("unknown plugin type: " + name);
    *id = 1;
    return Error();
  }
  // Waits for the gate, then echoes its argument.
  Error Slow(const uint64_t& n, uint64_t* reply) {
    gate.Wait();
    *reply = n;
    return Error();
  }
  // A reply that cannot be encoded: the absent pointer it was given.
  Error Absent(const bool&, std::shared_ptr<std::string>*) { return Error(); }
};

// A record whose name begins in lower case, and methods that take or give it.
struct LowerNamed {};
void DescribeRecord(RecordBuilder<LowerNamed>& r) { r.Name("lowerNamed"); }
struct LowerNamedUser {
  Error Take(const LowerNamed&, EmptyRecord*) { return Error(); }
  Error Give(const bool&, LowerNamed*) { return Error(); }
};

RpcService Plugin(std::shared_ptr<PluginService> p) {
  return RpcServiceBuilder(p)
      .Method("PostEventoMySql", &PluginService::PostEventoMySql)
      .Method("Fail", &PluginService::Fail)
      .Build();
}

// Ping again, run by the task that read the call.
RpcService AtOnceTools(std::shared_ptr<ToolService> t) {
  return RpcServiceBuilder(t)
      .Method("Ping", &ToolService::Ping, RpcCallTiming::kReturnsAtOnce)
      .Method("Slow", &ToolService::Slow)
      .Build();
}

RpcService Tools(std::shared_ptr<ToolService> t) {
  return RpcServiceBuilder(t)
      .Method("Ping", &ToolService::Ping)
      .Method("Dispense", &ToolService::Dispense)
      .Method("Slow", &ToolService::Slow)
      .Method("Absent", &ToolService::Absent)
      .Build();
}

// What the host sends for a call whose Request type has id 64 and is already defined.
std::string RequestValue(const std::string& name, uint64_t seq) {
  TypeRegistry host(false);
  StringSink sink;
  RecordEncoder encoder(sink, host);
  EXPECT_FALSE(encoder.Encode(Request{name, seq}));
  return sink.data().substr(Wire(kRequestDefinition).size());
}

// The Response value message the plugin sends (its type already defined).
std::string ResponseValue(const std::string& name, uint64_t seq, const std::string& error) {
  TypeRegistry plugin;
  StringSink sink;
  RecordEncoder encoder(sink, plugin);
  EXPECT_FALSE(encoder.Encode(Response{name, seq, error}));
  return sink.data().substr(Wire(kResponseDefinition).size());
}

TEST(RpcServerExchange, FirstAndSecondEventCallOnABrokerStream) {
  auto plugin = std::make_shared<PluginService>();
  RpcServer server;
  ASSERT_FALSE(server.Register(Plugin(plugin), "Plugin"));
  ServedStream stream(server);

  ASSERT_TRUE(stream.host->Write(Wire(kRequestDefinition) +
                                 Wire(R"(1B FF 80 01 16 "Plugin.PostEventoMySql" 00)") +
                                 Wire(kArgsDefinition) + Wire(kArgsValue)));
  const std::string first = Wire(kResponseDefinition) +
                            Wire(R"(1B FF 80 01 16 "Plugin.PostEventoMySql" 00)") +
                            Wire(kEmptyBytesReply);
  ASSERT_EQ(first.size(), 90u);
  EXPECT_EQ(HexOf(stream.host->ReadExact(first.size()).value_or("")), HexOf(first));

  // The second call carries no definitions, and neither does its reply.
  ASSERT_TRUE(stream.host->Write(Wire(R"(1D FF 80 01 16 "Plugin.PostEventoMySql" 01 01 00)") +
                                 Wire("09 FF 82 02 01 42 02 01 37 00")));
  const std::string second =
      Wire(R"(1D FF 80 01 16 "Plugin.PostEventoMySql" 01 01 00)") + Wire(kEmptyBytesReply);
  EXPECT_EQ(HexOf(stream.host->ReadExact(second.size()).value_or("")), HexOf(second));

  stream.host->ShutdownWrite();
  EXPECT_EQ(stream.ReadToEnd(), "");
  EXPECT_TRUE(stream.WaitServed());
  EXPECT_EQ(plugin->received(),
            (std::vector<EventArgs>{{"A", "B", "{}", "7"}, {"", "B", "", "7"}}));
}

TEST(RpcServerExchange, UnknownServiceOnTheControlStreamThenPingAndAFailedCall) {
  RpcServer server;
  ASSERT_FALSE(server.Register(Tools(std::make_shared<ToolService>()), "Control"));
  ServedStream stream(server);

  ASSERT_TRUE(stream.host->Write(Wire(kRequestDefinition) +
                                 Wire(R"(1B FF 80 01 16 "Plugin.PostEventoMySql" 00)") +
                                 Wire(kArgsDefinition) + Wire(kArgsValue)));
  const std::string failure =
      Wire(R"(4B FF 80 01 16 "Plugin.PostEventoMySql" 02 2E "rpc: can't find service ")") +
      "Plugin.PostEventoMySql" + Wire("00");
  ASSERT_EQ(failure.size(), 76u);
  const std::string expected =
      Wire(kResponseDefinition) + failure + Wire(kEmptyRecordDefinition) + Wire(kEmptyRecordValue);
  EXPECT_EQ(HexOf(stream.host->ReadExact(expected.size()).value_or("")), HexOf(expected));

  // The next call works; its empty record is no longer defined.
  ASSERT_TRUE(stream.host->Write(RequestValue("Control.Ping", 1) + Wire(kTrue)));
  const std::string ping = ResponseValue("Control.Ping", 1, "") + Wire(kEmptyRecordValue);
  EXPECT_EQ(HexOf(stream.host->ReadExact(ping.size()).value_or("")), HexOf(ping));

  // A failed call on a stream that has carried the empty record sends only its value.
  ASSERT_TRUE(
      stream.host->Write(RequestValue("Control.Dispense", 2) + Wire(R"(07 0C 00 04 "nope")")));
  const std::string failed =
      ResponseValue("Control.Dispense", 2, "unknown plugin type: nope") + Wire(kEmptyRecordValue);
  EXPECT_EQ(HexOf(stream.host->ReadExact(failed.size()).value_or("")), HexOf(failed));
}

TEST(RpcServerExchange, DispenseAndPingSingletons) {
  RpcServer server;
  ASSERT_FALSE(server.Register(Tools(std::make_shared<ToolService>()), "Dispenser"));
  ServedStream stream(server);
  ASSERT_TRUE(stream.host->Write(Wire(kRequestDefinition) + RequestValue("Dispenser.Dispense", 0) +
                                 Wire(R"(0A 0C 00 07 "eventos")")));
  const std::string reply =
      Wire(kResponseDefinition) + ResponseValue("Dispenser.Dispense", 0, "") + Wire("03 06 00 01");
  EXPECT_EQ(HexOf(stream.host->ReadExact(reply.size()).value_or("")), HexOf(reply));

  // A Ping with false replies with the empty record, defined here on its first use.
  ASSERT_TRUE(stream.host->Write(RequestValue("Dispenser.Ping", 1) + Wire("03 02 00 00")));
  const std::string ping = ResponseValue("Dispenser.Ping", 1, "") + Wire(kEmptyRecordDefinition) +
                           Wire(kEmptyRecordValue);
  EXPECT_EQ(HexOf(stream.host->ReadExact(ping.size()).value_or("")), HexOf(ping));
}

TEST(RpcServerExchange, ReplyLargerThanTheWriteBufferArrivesWhole) {
  struct Big {
    Error Fill(const uint64_t& n, std::vector<uint8_t>* reply) {
      reply->resize(n);
      for (size_t i = 0; i < n; ++i) (*reply)[i] = static_cast<uint8_t>(i * 7);
      return Error();
    }
  };
  RpcServer server;
  ASSERT_FALSE(server.Register(
      RpcServiceBuilder(std::make_shared<Big>()).Method("Fill", &Big::Fill).Build(), "Big"));
  ServedStream stream(server);
  ASSERT_TRUE(stream.host->Write(Wire(kRequestDefinition) + RequestValue("Big.Fill", 0) +
                                 Wire("06 06 00 FD 01 86 A0")));  // 100000
  stream.host->ShutdownWrite();
  std::optional<std::string> all = stream.ReadToEnd();
  ASSERT_TRUE(all.has_value());
  const std::string header = Wire(kResponseDefinition) + ResponseValue("Big.Fill", 0, "");
  ASSERT_GT(all->size(), header.size());
  EXPECT_EQ(HexOf(all->substr(0, header.size())), HexOf(header));
  // Count FD 01 86 A6 (100006), id 0A, zero delta, length FD 01 86 A0, the bytes.
  const std::string reply = all->substr(header.size());
  ASSERT_EQ(reply.size(), 4 + 100006u);
  EXPECT_EQ(HexOf(reply.substr(0, 10)), HexOf(Wire("FD 01 86 A6 0A 00 FD 01 86 A0")));
  for (size_t i = 0; i < 100000; ++i) {
    ASSERT_EQ(static_cast<uint8_t>(reply[10 + i]), static_cast<uint8_t>(i * 7)) << i;
  }
}

// A request header that does not decode ends the reading with no reply; a call already
// running still replies, and then the stream is closed.
// Calls of a method that returns at once are run by the reading task, yet a call that waits
// still holds up none of them: it has a task of its own, and the calls behind it are read and
// answered meanwhile, in the order they came.
TEST(RpcServerExchange, CallsThatReturnAtOnceAreAnsweredWhileAWaitingCallRuns) {
  auto tools = std::make_shared<ToolService>();
  RpcServer server;
  ASSERT_FALSE(server.Register(AtOnceTools(tools), "T"));
  ServedStream stream(server);
  ASSERT_TRUE(stream.host->Write(Wire(kRequestDefinition) + RequestValue("T.Slow", 0) +
                                 Wire("03 06 00 09") + RequestValue("T.Ping", 1) + Wire(kTrue) +
                                 RequestValue("T.Ping", 2) + Wire(kTrue)));
  const std::string pings = Wire(kResponseDefinition) + ResponseValue("T.Ping", 1, "") +
                            Wire(kEmptyRecordDefinition) + Wire(kEmptyRecordValue) +
                            ResponseValue("T.Ping", 2, "") + Wire(kEmptyRecordValue);
  EXPECT_EQ(HexOf(stream.host->ReadExact(pings.size()).value_or("")), HexOf(pings));
  tools->gate.Open();
  stream.host->ShutdownWrite();
  EXPECT_EQ(HexOf(stream.ReadToEnd().value_or("?")),
            HexOf(ResponseValue("T.Slow", 0, "") + Wire("03 06 00 09")));
  EXPECT_TRUE(stream.WaitServed());
}

TEST(RpcServerEnd, UndecodableHeaderEndsServingAfterRunningCallsReply) {
  auto tools = std::make_shared<ToolService>();
  RpcServer server;
  ASSERT_FALSE(server.Register(Tools(tools), "T"));
  ServedStream stream(server);
  ASSERT_TRUE(stream.host->Write(Wire(kRequestDefinition) + RequestValue("T.Slow", 5) +
                                 Wire("03 06 00 09") +
                                 // A value of a type never defined, where a header belongs.
                                 Wire("03 FF A0 00")));
  tools->gate.Open();
  std::optional<std::string> all = stream.ReadToEnd();
  EXPECT_EQ(HexOf(all.value_or("?")), HexOf(Wire(kResponseDefinition) +
                                            ResponseValue("T.Slow", 5, "") + Wire("03 06 00 09")));
  EXPECT_TRUE(stream.WaitServed());
}

// The host ends its side while a call runs: the call still runs to its end, its reply is
// written, and the plugin closes its side after it.
TEST(RpcServerEnd, HostClosingWhileACallRunsStillGetsTheReply) {
  auto tools = std::make_shared<ToolService>();
  RpcServer server;
  ASSERT_FALSE(server.Register(Tools(tools), "T"));
  ServedStream stream(server);
  ASSERT_TRUE(stream.host->Write(Wire(kRequestDefinition) + RequestValue("T.Slow", 0) +
                                 Wire("03 06 00 02")));
  stream.host->ShutdownWrite();
  EXPECT_FALSE(stream.WaitServed(std::chrono::milliseconds(50)));  // draining: the call runs
  tools->gate.Open();
  EXPECT_EQ(
      HexOf(stream.ReadToEnd().value_or("?")),
      HexOf(Wire(kResponseDefinition) + ResponseValue("T.Slow", 0, "") + Wire("03 06 00 02")));
  EXPECT_TRUE(stream.WaitServed());
}

// Input after which the stream can no longer be read: nothing is answered and the stream is
// closed at once.
TEST(RpcServerEnd, HostileHeadersEndServingWithoutAReply) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"nothing at all", ""},
      {"end inside the count", Wire("FE 01")},
      {"end inside the message", Wire("10 FF 80 01")},
      {"count of 2^33", Wire("FB 02 00 00 00 00")},
      {"count announcing nine bytes", Wire("F7 01 02 03 04 05 06 07 08 09")},
      {"definition under id 10", Wire("04 13 03 00 00")},
      {"second definition of one id", Wire(kRequestDefinition) + Wire(kRequestDefinition)},
      {"header of the wrong kind", Wire(R"(08 0C 00 05 "hello")")},
      {"header with a field past the last", Wire(kRequestDefinition) + Wire("04 FF 80 05 00")},
      {"definitions and then the end", Wire(kRequestDefinition)},
      {"huge text length in the header",
       Wire(kRequestDefinition) + Wire("0C FF 80 01 F8 7F FF FF FF FF FF FF FF")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RpcServer server;
    ASSERT_FALSE(server.Register(Tools(std::make_shared<ToolService>()), "T"));
    ServedStream stream(server);
    ASSERT_TRUE(stream.host->Write(c.bytes));
    // Nothing more comes; for the cases that leave the stream readable, end it.
    stream.host->ShutdownWrite();
    EXPECT_EQ(HexOf(stream.ReadToEnd().value_or("?")), "");
    EXPECT_TRUE(stream.WaitServed());
  }
}

// The argument's read fails: the call fails with that text and the method does not run; when
// the stream ended, serving ends after the reply.
TEST(RpcServerArguments, ArgumentThatEndsOrCannotBeReadFailsTheCall) {
  const struct {
    const char* name;
    std::string arg;
    std::string error;
  } cases[] = {
      {"end before the argument", "", "EOF"},
      {"end inside the argument", Wire("10 FF 82 01"), "unexpected EOF"},
      {"end after the argument's definition", Wire(kArgsDefinition), "unexpected EOF"},
      {"argument count of 2^33", Wire("FB 02 00 00 00 00"), "invalid message length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plugin = std::make_shared<PluginService>();
    RpcServer server;
    ASSERT_FALSE(server.Register(Plugin(plugin), "Plugin"));
    ServedStream stream(server);
    ASSERT_TRUE(stream.host->Write(Wire(kRequestDefinition) +
                                   RequestValue("Plugin.PostEventoMySql", 3) + c.arg));
    stream.host->ShutdownWrite();
    EXPECT_EQ(
        HexOf(stream.ReadToEnd().value_or("?")),
        HexOf(Wire(kResponseDefinition) + ResponseValue("Plugin.PostEventoMySql", 3, c.error) +
              Wire(kEmptyRecordDefinition) + Wire(kEmptyRecordValue)));
    EXPECT_TRUE(stream.WaitServed());
    EXPECT_TRUE(plugin->received().empty());
  }
}

TEST(RpcServerEnd, ReplyThatCannotBeEncodedIsLoggedAndClosesTheStream) {
  LineLog log;
  RpcServer server(RpcServerOptions{.log = log.Sink()});
  ASSERT_FALSE(server.Register(Tools(std::make_shared<ToolService>()), "T"));
  ServedStream stream(server);
  ASSERT_TRUE(
      stream.host->Write(Wire(kRequestDefinition) + RequestValue("T.Absent", 0) + Wire(kTrue)));
  // The header was flushed before the stream was closed; the host's side stays open.
  EXPECT_EQ(HexOf(stream.ReadToEnd().value_or("?")),
            HexOf(Wire(kResponseDefinition) + ResponseValue("T.Absent", 0, "")));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "rpc: cannot encode reply value: record: encoder: cannot encode an "
                             "absent value"}));
  // Still reading: a further call runs, though its reply can no longer be sent.
  ASSERT_TRUE(stream.host->Write(RequestValue("T.Ping", 1) + Wire(kTrue)));
  stream.host->ShutdownWrite();
  EXPECT_TRUE(stream.WaitServed());
}

TEST(RpcServerRegister, DuplicateNamesEmptyServicesAndMethodsLeftOut) {
  struct Shapes {
    Error Good(const bool&, EmptyRecord*) { return Error(); }
    Error lower(const bool&, EmptyRecord*) { return Error(); }
  };
  LineLog log;
  RpcServer server(RpcServerOptions{.log = log.Sink()});
  auto shapes = std::make_shared<Shapes>();
  RpcService service = RpcServiceBuilder(shapes)
                           .Method("Good", &Shapes::Good)
                           .Method("lower", &Shapes::lower)
                           .Build();
  EXPECT_EQ(service.size(), 1u);
  // A record argument or reply named in lower case leaves the method out too.
  auto lower = std::make_shared<LowerNamedUser>();
  EXPECT_TRUE(RpcServiceBuilder(lower)
                  .Method("Take", &LowerNamedUser::Take)
                  .Method("Give", &LowerNamedUser::Give)
                  .Build()
                  .empty());
  EXPECT_NE(service.Find("Good"), nullptr);
  EXPECT_EQ(service.Find("lower"), nullptr);
  ASSERT_FALSE(server.Register(service, "S"));
  Error again = server.Register(service, "S");
  EXPECT_EQ(again.text(), "rpc: service already defined: S");
  EXPECT_TRUE(log.Lines().empty());

  Error empty =
      server.Register(RpcServiceBuilder(shapes).Method("lower", &Shapes::lower).Build(), "Empty");
  EXPECT_EQ(empty.text(), "rpc: no callable methods in service Empty");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{empty.text()});
}

}  // namespace
}  // namespace whk
