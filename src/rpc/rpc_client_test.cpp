// RpcClient against an RpcServer on a socket pair: lookup failures by call name, argument
// kinds the method does not take, concurrent calls matched by Seq, and how a client ends.
#include "rpc/rpc_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "rpc/rpc_errors.h"
#include "rpc/rpc_headers.h"
#include "rpc/rpc_server.h"
#include "support/codec_test_util.h"
#include "support/rpc_test_util.h"
#include "support/test_records.h"

namespace whk {
namespace {

using testing::EventArgs;
using testing::Gate;
using testing::Wire;

class Echo {
 public:
  Gate gate;
  std::atomic<int> runs{0};

  Error Ping(const bool&, EmptyRecord*) { return Error(); }
  Error Number(const uint64_t& n, uint64_t* reply) {
    ++runs;
    *reply = n;
    return Error();
  }
  // Waits for the gate, then answers like Number.
  Error Slow(const uint64_t& n, uint64_t* reply) {
    gate.Wait();
    return Number(n, reply);
  }
  Error Event(const EventArgs& args, std::vector<uint8_t>* reply) {
    ++runs;
    reply->assign(args.Evento.begin(), args.Evento.end());
    if (args.TipoEvento == "fail") return Error::New("failed: " + args.IDEvento);
    return Error();
  }
  Error Text(const std::string& s, std::string* reply) {
    ++runs;
    *reply = s;
    return Error();
  }
};

// A server with the service "Echo" (and "Outer.Inner", a name with a dot) serving one end
// of a socket pair, and a client on the other.
class ClientServer {
 public:
  ClientServer() : echo(std::make_shared<Echo>()) {
    auto service = [&] {
      return RpcServiceBuilder(echo)
          .Method("Ping", &Echo::Ping)
          .Method("Number", &Echo::Number)
          .Method("Slow", &Echo::Slow)
          .Method("Event", &Echo::Event)
          .Method("Text", &Echo::Text)
          .Build();
    };
    EXPECT_FALSE(server_.Register(service(), "Echo"));
    EXPECT_FALSE(server_.Register(service(), "Outer.Inner"));
    auto [a, b] = testing::SocketPair();
    server_conn_ = std::make_unique<FdRpcConn>(a);
    serving_ = std::thread([this] { server_.Serve(*server_conn_); });
    client = std::make_unique<RpcClient>(std::make_shared<FdRpcConn>(b));
  }
  ~ClientServer() {
    echo->gate.Open();
    client->Close();
    serving_.join();
    client.reset();
  }

  std::shared_ptr<Echo> echo;
  std::unique_ptr<RpcClient> client;

 private:
  RpcServer server_;
  std::unique_ptr<FdRpcConn> server_conn_;
  std::thread serving_;
};

TEST(RpcCallNames, LookupFailuresCarryTheCallNameAndTheStreamGoesOn) {
  const struct {
    std::string name;
    std::string error;  // empty: the call succeeds
  } cases[] = {
      {"Echo.Ping", ""},
      {"EchoPing", "rpc: service/method request ill-formed: EchoPing"},
      {"", "rpc: service/method request ill-formed: "},
      {"Plugin.PostEventoMySql", "rpc: can't find service Plugin.PostEventoMySql"},
      {"echo.Ping", "rpc: can't find service echo.Ping"},
      {"Echo.ping", "rpc: can't find method Echo.ping"},
      {"Echo.", "rpc: can't find method Echo."},
      {".Ping", "rpc: can't find service .Ping"},
      {"Echo.Ping.Now", "rpc: can't find service Echo.Ping.Now"},
      // Split at the last dot: the service is "Outer.Inner".
      {"Outer.Inner.Ping", ""},
      {"Outer.Inner.Pong", "rpc: can't find method Outer.Inner.Pong"},
      {"Echo.Ping", ""},
  };
  ClientServer cs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyRecord reply;
    Error error = cs.client->Call(c.name, true, &reply);
    EXPECT_EQ(error.text(), c.error);
    EXPECT_EQ(static_cast<bool>(error), !c.error.empty());
  }
}

TEST(RpcCallNames, ArgumentOfAnotherKindFailsWithTheCodecTextAndTheNextCallWorks) {
  ClientServer cs;
  const EventArgs args{"", "B", "xyz", "7"};
  std::vector<uint8_t> bytes;
  uint64_t number = 0;
  std::string text;
  EXPECT_EQ(cs.client->Call("Echo.Event", std::string("text"), &bytes).text(),
            "record: type mismatch in decoder: want struct type EventPluginArgs; got non-struct");
  EXPECT_EQ(cs.client->Call("Echo.Number", int64_t{-1}, &number).text(),
            "record: decoding into local type uint64, received remote type int");
  EXPECT_EQ(cs.client->Call("Echo.Text", args, &text).text(),
            "record: decoding into local type text, received remote type EventPluginArgs");
  EXPECT_EQ(cs.echo->runs.load(), 0);
  // Replies that do not fit the client's reply type fail at the client.
  std::string wrong_reply;
  EXPECT_EQ(cs.client->Call("Echo.Number", uint64_t{3}, &wrong_reply).text(),
            "record: decoding into local type text, received remote type uint");
  ASSERT_FALSE(cs.client->Call("Echo.Event", args, &bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "xyz");
  // The method's error, with the empty record in place of the reply.
  bytes = {1, 2};
  EXPECT_EQ(cs.client->Call("Echo.Event", EventArgs{"", "fail", "", "9"}, &bytes).text(),
            "failed: 9");
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2}));
}

// The first call waits; the second, sent right after it, is answered first.
TEST(RpcConcurrency, RepliesLeaveInTheOrderCallsFinishAndMatchBySeq) {
  ClientServer cs;
  uint64_t slow_reply = 0;
  uint64_t fast_reply = 0;
  auto slow = cs.client->Start("Echo.Slow", uint64_t{111}, &slow_reply);
  auto fast = cs.client->Start("Echo.Number", uint64_t{222}, &fast_reply);
  EXPECT_EQ(slow->seq(), 0u);
  EXPECT_EQ(fast->seq(), 1u);
  ASSERT_FALSE(fast->Wait());
  EXPECT_EQ(fast_reply, 222u);
  EXPECT_FALSE(slow->done());
  cs.echo->gate.Open();
  ASSERT_FALSE(slow->Wait());
  EXPECT_EQ(slow_reply, 111u);
}

TEST(RpcConcurrency, ManyTasksCallingThroughOneClient) {
  ClientServer cs;
  constexpr int kTasks = 8;
  constexpr int kCalls = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const uint64_t n = static_cast<uint64_t>(t) * 100000 + static_cast<uint64_t>(i);
        if (i % 3 == 0) {
          std::vector<uint8_t> reply;
          const std::string body = std::to_string(n);
          Error error = cs.client->Call("Echo.Event", EventArgs{"", "", body, ""}, &reply);
          if (error || std::string(reply.begin(), reply.end()) != body) ++wrong;
        } else {
          uint64_t reply = 0;
          if (cs.client->Call("Echo.Number", n, &reply) || reply != n) ++wrong;
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(cs.echo->runs.load(), kTasks * kCalls);
}

// Many calls in flight at once through one client, answered as they finish.
TEST(RpcConcurrency, PipelinedCallsAllComplete) {
  ClientServer cs;
  constexpr size_t kCalls = 2000;
  std::vector<uint64_t> replies(kCalls);
  std::vector<std::shared_ptr<RpcCall>> calls;
  for (size_t i = 0; i < kCalls; ++i) {
    calls.push_back(cs.client->Start("Echo.Number", uint64_t{i * 3}, &replies[i]));
  }
  for (size_t i = 0; i < kCalls; ++i) {
    ASSERT_FALSE(calls[i]->Wait()) << i;
    EXPECT_EQ(replies[i], i * 3);
  }
}

TEST(RpcClientEnd, ClosedClientRefusesCallsAndShutdownFailsCallsInFlight) {
  ClientServer cs;
  uint64_t reply = 0;
  auto waiting = cs.client->Start("Echo.Slow", uint64_t{1}, &reply);
  cs.client->Close();
  EXPECT_EQ(cs.client->Call("Echo.Number", uint64_t{2}, &reply).text(), kRpcClientClosed);
  // Closing only ends the sending: the call in flight is still answered.
  cs.echo->gate.Open();
  EXPECT_FALSE(waiting->Wait());
  EXPECT_EQ(reply, 1u);
}

TEST(RpcClientEnd, ShutdownFailsCallsInFlight) {
  ClientServer cs;
  uint64_t reply = 0;
  auto waiting = cs.client->Start("Echo.Slow", uint64_t{1}, &reply);
  cs.client->Shutdown();
  EXPECT_EQ(waiting->Wait().text(), kRpcClientClosed);
  EXPECT_EQ(cs.client->ShutdownError().text(), kRpcClientClosed);
  EXPECT_EQ(reply, 0u);
}

// The test plays the callee: a reply for a call nobody made is skipped, the stream's end
// fails the calls still waiting.
TEST(RpcClientEnd, UnknownSeqIsSkippedAndTheEndFailsWaitingCalls) {
  auto [a, b] = testing::SocketPair();
  testing::RawPeer callee{UniqueFd(a)};
  RpcClient client(std::make_shared<FdRpcConn>(b));
  uint64_t first = 0;
  uint64_t second = 0;
  auto call0 = client.Start("S.M", true, &first);
  auto call1 = client.Start("S.M", true, &second);
  const std::string response_definition = Wire(
      R"(39 7F 03 01 01 08 "Response" 01 FF 80 00 01 03 01 0D "ServiceMethod" 01 0C 00 01 03 "Seq"
         01 06 00 01 05 "Error" 01 0C 00 00 00)");
  ASSERT_TRUE(callee.Write(response_definition +
                           // Seq 7: nobody waits for it; its reply is a record.
                           Wire(R"(0A FF 80 01 03 "S.M" 01 07 00)") +
                           Wire("0A FF 81 03 01 02 FF 82 00 00 00") + Wire("03 FF 82 00") +
                           // Seq 0, reply 5.
                           Wire(R"(08 FF 80 01 03 "S.M" 00)") + Wire("03 06 00 05")));
  ASSERT_FALSE(call0->Wait());
  EXPECT_EQ(first, 5u);
  callee.ShutdownWrite();
  EXPECT_EQ(call1->Wait().text(), kRpcClientClosed);
}

TEST(RpcClientEnd, GarbledResponseHeaderEndsTheClient) {
  auto [a, b] = testing::SocketPair();
  testing::RawPeer callee{UniqueFd(a)};
  RpcClient client(std::make_shared<FdRpcConn>(b));
  uint64_t reply = 0;
  auto call = client.Start("S.M", true, &reply);
  ASSERT_TRUE(callee.Write(Wire(R"(08 0C 00 05 "hello")")));
  EXPECT_EQ(call->Wait().text(),
            "record: type mismatch in decoder: want struct type Response; got non-struct");
  EXPECT_EQ(client.Call("S.M", true, &reply).text(), call->Wait().text());
}

}  // namespace
}  // namespace whk
