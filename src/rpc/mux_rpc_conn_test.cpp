// Calls over multiplexed streams: server and client on two streams of one session pair.
#include "rpc/mux_rpc_conn.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpc_client.h"
#include "rpc/rpc_server.h"
#include "support/mux_test_util.h"

namespace whk {
namespace {

// Runs RPC calls between one RpcServer and three clients, each client on its own stream of a
// single session pair, then checks that Abort ends a waiting read. Adder is the service the calls
// reach: Add answers small requests, while Blob builds a reply of whatever size is asked. A thread
// serves the accepted end of each stream until its client closes, so the clients must be closed
// before those threads are joined.
struct Adder {
  Error Add(const std::vector<int64_t>& xs, int64_t* sum) {
    // The loop adds to what *sum already holds, so the reply must start at zero.
    for (int64_t x : xs) *sum += x;
    return Error();
  }
  Error Blob(const uint64_t& n, std::vector<uint8_t>* reply) {
    reply->assign(n, 0x5A);
    return Error();
  }
};

TEST(MuxRpcConn, CallsOnSeveralStreamsOfOneSession) {
  testing::SessionPair pair;
  RpcServer server;
  ASSERT_FALSE(server.Register(RpcServiceBuilder(std::make_shared<Adder>())
                                   .Method("Add", &Adder::Add)
                                   .Method("Blob", &Adder::Blob)
                                   .Build(),
                               "Math"));
  std::vector<std::thread> serving;
  std::vector<std::unique_ptr<RpcClient>> clients;
  for (int i = 0; i < 3; ++i) {
    auto [opened, accepted] = pair.Connect();
    ASSERT_TRUE(opened && accepted);
    // accepted is captured by value, so the thread keeps its stream alive after this loop pass
    // ends.
    serving.emplace_back([&server, accepted] {
      MuxRpcConn conn(accepted);
      server.Serve(conn);
    });
    clients.push_back(std::make_unique<RpcClient>(std::make_shared<MuxRpcConn>(opened)));
  }
  for (int round = 0; round < 20; ++round) {
    for (size_t i = 0; i < clients.size(); ++i) {
      int64_t sum = 0;
      // The sum differs per client, so a crossed reply shows: round 5 on client 2 gives 5 - 1 + 2
      // = 6.
      ASSERT_FALSE(clients[i]->Call("Math.Add", std::vector<int64_t>{round, -1, int64_t(i)}, &sum));
      EXPECT_EQ(sum, round - 1 + static_cast<int64_t>(i));
    }
  }
  // A reply larger than the stream's window travels under flow control.
  std::vector<uint8_t> blob;
  ASSERT_FALSE(clients[0]->Call("Math.Blob", uint64_t{1} << 20, &blob));
  EXPECT_EQ(blob.size(), size_t{1} << 20);
  for (auto& c : clients) c->Close();  // each server sees its stream's end and returns
  for (auto& t : serving) t.join();
}

TEST(MuxRpcConn, AbortReleasesABlockedRead) {
  testing::SessionPair pair;
  auto [opened, accepted] = pair.Connect();
  ASSERT_TRUE(opened && accepted);
  MuxRpcConn conn(accepted);
  std::thread reader([&] {
    char c;
    Result<size_t> got = conn.Read(&c, 1);
    EXPECT_TRUE(!got.ok() || *got == 0);  // a failure or the end, but no wait
  });
  // Gives the reader time to enter Read, so that Abort meets a waiting read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  conn.Abort();
  reader.join();
}

}  // namespace
}  // namespace whk
