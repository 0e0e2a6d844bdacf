// The "Plugin" service and its client over a socket pair: every operation reaches the
// implementation with its argument, replies and errors come back, and host records declared
// differently from ours are matched by field name.
#include "eventplugin/event_plugin_rpc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "rpc/rpc_conn.h"
#include "rpc/rpc_server.h"

namespace whk {
namespace {

// Records each operation as "Name:argument" and answers with a reply or error set per test.
class Recorder final : public EventPlugin {
 public:
  // The four event operations share Note, and each passes its own name, so a request routed to the
  // wrong method shows up as a wrong prefix in calls().
  Result<std::string> PreEventoMySql(const EventPluginArgs& a) override {
    return Note("PreEventoMySql", a);
  }
  Result<std::string> PostEventoMySql(const EventPluginArgs& a) override {
    return Note("PostEventoMySql", a);
  }
  Result<std::string> PreEventoActivex(const EventPluginArgs& a) override {
    return Note("PreEventoActivex", a);
  }
  Result<std::string> PostEventoActivex(const EventPluginArgs& a) override {
    return Note("PostEventoActivex", a);
  }
  Result<std::string> SetConfigMySQL(const ConfigMYSQL& c) override {
    return Answer("SetConfigMySQL:" + c.User + "," + c.Pswd + "," + c.Host + "," + c.Port + "," +
                  c.Name);
  }
  Result<std::string> SetConfigActivex(const std::string& c) override {
    return Answer("SetConfigActivex:" + c);
  }

  // The copy is made under mu_ because operations are recorded from the serving thread while the
  // test reads from its own.
  std::vector<std::string> calls() {
    MutexLock lock(mu_);
    return calls_;
  }
  // Neither reply nor error is covered by mu_, so a test changes them only while no call is under
  // way.
  std::string reply;
  std::string error;

 private:
  // Joins the four texts with commas: {"sync", "insert", "x", "42"} sent to PreEventoMySql is kept
  // as "PreEventoMySql:sync,insert,x,42".
  Result<std::string> Note(const std::string& name, const EventPluginArgs& a) {
    return Answer(name + ":" + a.TipoProcesamiento + "," + a.TipoEvento + "," + a.Evento + "," +
                  a.IDEvento);
  }
  // The call is recorded before the answer is chosen, so an operation that fails still appears in
  // calls(). A non-empty error takes precedence over reply.
  Result<std::string> Answer(std::string call) {
    {
      MutexLock lock(mu_);
      calls_.push_back(std::move(call));
    }
    if (!error.empty()) return Error::New(error);
    return reply;
  }
  Mutex mu_;
  std::vector<std::string> calls_;
};

// Joins a real server and a real client through a connected socket pair inside one process. The
// server end is served on its own thread, while the test calls through client, or through rpc when
// it needs to send a record of its own making.
class PluginStream {
 public:
  explicit PluginStream(std::shared_ptr<EventPlugin> impl) {
    Result<RpcService> service = EventPluginAdapter{std::move(impl)}.Server();
    EXPECT_TRUE(service.ok());
    // Register returns an Error that converts to true when something went wrong, so false here
    // means success.
    EXPECT_FALSE(server_.Register(std::move(service.value()), "Plugin"));
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_conn_ = std::make_unique<FdRpcConn>(fds[0]);
    // Serve occupies its thread for as long as the connection lasts, so it cannot run on the
    // test's thread, which has to make the calls.
    serving_ = std::thread([this] { server_.Serve(*server_conn_); });
    rpc = std::make_shared<RpcClient>(std::make_shared<FdRpcConn>(fds[1]));
    // The client side needs no implementation, hence the adapter with none set.
    Result<std::shared_ptr<EventPluginRPCClient>> made = EventPluginAdapter{}.Client(rpc);
    EXPECT_TRUE(made.ok());
    client = made.value();
  }
  // Closing the client end comes first because it lets Serve return; join would otherwise wait
  // forever. The join must happen before the members go, since the thread uses server_ and
  // server_conn_.
  ~PluginStream() {
    rpc->Close();
    serving_.join();
  }

  std::shared_ptr<RpcClient> rpc;
  std::shared_ptr<EventPluginRPCClient> client;

 private:
  RpcServer server_;
  std::unique_ptr<FdRpcConn> server_conn_;
  std::thread serving_;
};

TEST(EventPluginRPC, EveryOperationReachesTheImplementation) {
  auto impl = std::make_shared<Recorder>();
  // The explicit length keeps the leading zero byte, which a plain C string would end at. With
  // 0xFF, which is not valid UTF-8, it shows that replies travel as raw bytes.
  impl->reply = std::string("\x00\xFFok", 4);
  PluginStream stream(impl);
  // Seven characters of JSON plus a zero byte make the length 8, so the argument also has to cross
  // with its embedded zero.
  const EventPluginArgs args{"sync", "insert", std::string("{\"a\":1}\x00", 8), "42"};
  EXPECT_EQ(stream.client->PreEventoMySql(args).value(), impl->reply);
  EXPECT_EQ(stream.client->PostEventoMySql(args).value(), impl->reply);
  EXPECT_EQ(stream.client->PreEventoActivex(args).value(), impl->reply);
  // A default record checks that empty fields arrive as empty, recorded as ",,,".
  EXPECT_EQ(stream.client->PostEventoActivex(EventPluginArgs{}).value(), impl->reply);
  EXPECT_EQ(stream.client->SetConfigMySQL(ConfigMYSQL{"u", "p", "h", "3306", "db"}).value(),
            impl->reply);
  EXPECT_EQ(stream.client->SetConfigActivex("cfg").value(), impl->reply);
  const std::string evento(args.Evento);
  EXPECT_EQ(impl->calls(), (std::vector<std::string>{
                               "PreEventoMySql:sync,insert," + evento + ",42",
                               "PostEventoMySql:sync,insert," + evento + ",42",
                               "PreEventoActivex:sync,insert," + evento + ",42",
                               "PostEventoActivex:,,,",
                               "SetConfigMySQL:u,p,h,3306,db",
                               "SetConfigActivex:cfg",
                           }));
}

// An error from the implementation is the answer to one call and not a failure of the link, so its
// text must arrive unchanged and the same connection must serve the next call.
TEST(EventPluginRPC, OperationErrorsReachTheHostAsText) {
  auto impl = std::make_shared<Recorder>();
  impl->error = "Failed to send message: connection refused";
  PluginStream stream(impl);
  Result<std::string> result = stream.client->PostEventoMySql(EventPluginArgs{});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), impl->error);
  // The stream goes on.
  impl->error.clear();
  EXPECT_TRUE(stream.client->SetConfigActivex("").ok());
}

// The host's own declarations of the argument record.
struct HostArgsExtra {  // an extra field of another kind, and no TipoProcesamiento or Evento
  std::string TipoEvento;
  std::vector<int64_t> Extra;
  std::string IDEvento;
};
// The record carries the same name as ours but starts with TipoEvento. Matching by position would
// put its value into TipoProcesamiento.
void DescribeRecord(RecordBuilder<HostArgsExtra>& r) {
  r.Name("EventPluginArgs")
      .Field("TipoEvento", &HostArgsExtra::TipoEvento)
      .Field("Extra", &HostArgsExtra::Extra)
      .Field("IDEvento", &HostArgsExtra::IDEvento);
}
struct HostArgsMistyped {  // IDEvento as a signed number
  std::string TipoEvento;
  int64_t IDEvento = 0;
};
void DescribeRecord(RecordBuilder<HostArgsMistyped>& r) {
  r.Name("EventPluginArgs")
      .Field("TipoEvento", &HostArgsMistyped::TipoEvento)
      .Field("IDEvento", &HostArgsMistyped::IDEvento);
}

// Two foreign layouts are sent under the real method name, past the typed client. The first must
// be accepted with gaps, the second refused.
TEST(EventPluginRPC, HostRecordsDeclaredDifferentlyAreMatchedByName) {
  auto impl = std::make_shared<Recorder>();
  PluginStream stream(impl);
  std::vector<uint8_t> reply;
  ASSERT_FALSE(
      stream.rpc->Call("Plugin.PostEventoMySql", HostArgsExtra{"insert", {1, -2, 3}, "7"}, &reply));
  // Here IDEvento travels as the number 9 where the receiver declares text. The names match but
  // the kinds do not, and that makes the whole call fail.
  Error mistyped =
      stream.rpc->Call("Plugin.PostEventoMySql", HostArgsMistyped{"update", 9}, &reply);
  EXPECT_EQ(mistyped.text(),
            "record: wrong type (text) for received field EventPluginArgs.IDEvento");
  // A single entry proves that the mistyped call never reached the implementation. In it the
  // absent TipoProcesamiento and Evento are empty, and Extra has left no trace.
  EXPECT_EQ(impl->calls(), (std::vector<std::string>{"PostEventoMySql:,insert,,7"}));
}

}  // namespace
}  // namespace whk
