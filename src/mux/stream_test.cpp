// Streams between two sessions of ours (opening and accepting side) on a socket pair, and the
// opening side against a raw peer.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "mux/errors.h"
#include "mux/session.h"
#include "support/concat.h"
#include "support/mux_test_util.h"

namespace whk {
namespace {

using testing::RawFrame;
using testing::RawFrameBytes;
using testing::SessionPair;

std::string Pattern(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

TEST(MuxStreams, EchoHalfCloseAndFullClose) {
  SessionPair p;
  auto [client, server] = p.Connect();
  ASSERT_TRUE(client && server);
  EXPECT_EQ(client->id(), 1u);
  EXPECT_EQ(server->id(), 1u);

  ASSERT_FALSE(client->Write("question", 8).error);
  EXPECT_EQ(testing::ReadStreamExact(*server, 8), "question");
  ASSERT_FALSE(server->Write("answer", 6).error);
  EXPECT_EQ(testing::ReadStreamExact(*client, 6), "answer");
  EXPECT_EQ(client->state(), MuxStreamState::kEstablished);

  // The client half-closes: the server reads to the end and can still answer.
  EXPECT_FALSE(client->Close());
  EXPECT_EQ(client->Write("more", 4).error.text(), "stream closed");
  auto [rest, end] = testing::ReadStreamAll(*server);
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(IsEndOfStream(end)) << end.text();
  ASSERT_FALSE(server->Write("bye", 3).error);
  // After a local close, reads return what is buffered and then end-of-stream.
  ASSERT_TRUE(p.client->Ping().ok());
  EXPECT_EQ(testing::ReadStreamExact(*client, 3), "bye");

  EXPECT_FALSE(server->Close());
  auto [tail, client_end] = testing::ReadStreamAll(*client);
  EXPECT_TRUE(IsEndOfStream(client_end));
  // A ping round trip makes sure each side has handled the other's frames.
  ASSERT_TRUE(p.client->Ping().ok());
  ASSERT_TRUE(p.server->Ping().ok());
  EXPECT_EQ(client->state(), MuxStreamState::kClosed);
  EXPECT_EQ(server->state(), MuxStreamState::kClosed);
  EXPECT_EQ(p.client->NumStreams(), 0u);
  EXPECT_EQ(p.server->NumStreams(), 0u);
  EXPECT_TRUE(p.client_log.Lines().empty());
  EXPECT_TRUE(p.server_log.Lines().empty());
}

TEST(MuxStreams, OpenedIdsAreOddAndCountUp) {
  SessionPair p;
  for (uint32_t expected : {1u, 3u, 5u}) {
    auto [client, server] = p.Connect();
    ASSERT_TRUE(client && server);
    EXPECT_EQ(client->id(), expected);
    EXPECT_EQ(server->id(), expected);
  }
}

TEST(MuxStreams, BulkTransferArrivesIntactInBothDirectionsOnManyStreams) {
  SessionPair p;
  constexpr int kStreams = 4;
  constexpr size_t kSize = 3 * 1024 * 1024 + 17;
  std::vector<std::pair<std::shared_ptr<MuxStream>, std::shared_ptr<MuxStream>>> pairs;
  for (int i = 0; i < kStreams; ++i) pairs.push_back(p.Connect());
  std::vector<std::thread> threads;
  std::atomic<int> intact{0};
  for (int i = 0; i < kStreams; ++i) {
    auto [client, server] = pairs[i];
    const std::string up = Pattern(kSize, i), down = Pattern(kSize, 100 + i);
    threads.emplace_back(
        [client, up] { EXPECT_EQ(client->Write(up.data(), up.size()).count, up.size()); });
    threads.emplace_back(
        [server, down] { EXPECT_EQ(server->Write(down.data(), down.size()).count, down.size()); });
    // Odd piece sizes exercise partial chunk reads.
    threads.emplace_back([server, up, &intact] {
      if (testing::ReadStreamExact(*server, up.size(), 7919) == up) ++intact;
    });
    threads.emplace_back([client, down, &intact] {
      if (testing::ReadStreamExact(*client, down.size(), 100000) == down) ++intact;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(intact.load(), 2 * kStreams);
}

TEST(MuxStreams, AStreamNobodyReadsDoesNotBlockTheOthers) {
  SessionPair p;
  auto [stuck_client, stuck_server] = p.Connect();
  ASSERT_TRUE(stuck_client && stuck_server);
  // The whole window goes out; the next write waits for window that never comes.
  const std::string window(262144, 's');
  ASSERT_EQ(stuck_client->Write(window.data(), window.size()).count, window.size());
  IoResult stuck_result;
  std::thread stuck_writer([&] { stuck_result = stuck_client->Write("more", 4); });

  auto [client, server] = p.Connect();
  ASSERT_TRUE(client && server);
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(client->Write("ping", 4).error);
    EXPECT_EQ(testing::ReadStreamExact(*server, 4), "ping");
    ASSERT_FALSE(server->Write("pong", 4).error);
    EXPECT_EQ(testing::ReadStreamExact(*client, 4), "pong");
  }
  // Ending the session releases the writer that waits for window.
  p.client->Close();
  stuck_writer.join();
  EXPECT_EQ(stuck_result.count, 0u);
  EXPECT_EQ(stuck_result.error.text(), "stream closed");
}

// Tasks waiting to read on several streams at once take turns at the connection itself: each
// still gets exactly its own data, frames nobody waits for are still handled, and a waiting
// read still ends at once on a local close, a new deadline or the end of the session.
TEST(MuxStreams, WaitingReadersOnManyStreamsShareTheConnection) {
  SessionPair p;
  constexpr int kStreams = 4;
  constexpr int kRounds = 300;
  std::vector<std::shared_ptr<MuxStream>> clients, servers;
  for (int i = 0; i < kStreams; ++i) {
    auto [client, server] = p.Connect();
    ASSERT_TRUE(client && server);
    clients.push_back(client);
    servers.push_back(server);
  }
  // Echo servers, one task per stream, all waiting to read most of the time.
  std::vector<std::thread> echoes;
  for (int i = 0; i < kStreams; ++i) {
    echoes.emplace_back([&, i] {
      char buf[64];
      for (;;) {
        IoResult r = servers[i]->Read(buf, sizeof buf);
        if (r.count > 0 && servers[i]->Write(buf, r.count).error) return;
        if (r.error) return;
      }
    });
  }
  // Callers on every stream at once, each expecting the answer to its own request.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kStreams; ++i) {
    callers.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string message =
            ::whk::testing::Concat({"s", std::to_string(i), "r", std::to_string(round)});
        if (clients[i]->Write(message.data(), message.size()).error ||
            testing::ReadStreamExact(*clients[i], message.size()) != message) {
          ++mismatches;
          return;
        }
      }
    });
  }
  // Meanwhile frames for no waiting task (pings) are answered.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(p.client->Ping().ok());
  for (auto& t : callers) t.join();
  EXPECT_EQ(mismatches.load(), 0);

  // Waiting reads on the client side: one ends by a local close, one by a new deadline, the
  // rest by the end of the session.
  std::vector<IoResult> results(kStreams);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kStreams; ++i) {
    waiters.emplace_back([&, i] {
      char buf[8];
      results[i] = clients[i]->Read(buf, sizeof buf);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let them all wait
  EXPECT_FALSE(clients[0]->Close());
  clients[1]->SetReadDeadline(MuxClock::now());
  waiters[0].join();
  waiters[1].join();
  EXPECT_TRUE(IsEndOfStream(results[0].error)) << results[0].error.text();
  EXPECT_EQ(results[1].error.text(), "i/o deadline reached");
  p.client->Close();
  for (int i = 2; i < kStreams; ++i) {
    waiters[i].join();
    EXPECT_TRUE(IsEndOfStream(results[i].error)) << results[i].error.text();
  }
  p.server->Close();
  for (auto& t : echoes) t.join();
}

// A lone reader waits on the connection itself; closing its stream or moving its deadline
// must still end that wait at once.
TEST(MuxStreams, ALoneWaitingReaderEndsOnCloseAndOnANewDeadline) {
  SessionPair p;
  auto [client, server] = p.Connect();
  ASSERT_TRUE(client && server);
  for (int phase = 0; phase < 2; ++phase) {
    IoResult result;
    std::thread reader([&] {
      char buf[8];
      result = client->Read(buf, sizeof buf);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it wait
    if (phase == 0) {
      client->SetReadDeadline(MuxClock::now() + std::chrono::milliseconds(1));
    } else {
      EXPECT_FALSE(client->Close());
    }
    reader.join();
    if (phase == 0) {
      EXPECT_EQ(result.error.text(), "i/o deadline reached");
      client->SetReadDeadline(std::nullopt);
    } else {
      EXPECT_TRUE(IsEndOfStream(result.error)) << result.error.text();
    }
  }
}

// Two tasks reading one stream share its wake-up; whichever of them waits on the connection,
// each byte reaches one of them and neither is left waiting.
TEST(MuxStreams, TwoReadersOfOneStreamBothGetData) {
  SessionPair p;
  auto [client, server] = p.Connect();
  ASSERT_TRUE(client && server);
  for (int round = 0; round < 100; ++round) {
    std::atomic<int> got{0};
    auto read_one = [&] {
      char c;
      if (client->Read(&c, 1).count == 1) ++got;
    };
    std::thread first(read_one), second(read_one);
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // both usually wait by now
    ASSERT_FALSE(server->Write("a", 1).error);
    while (got.load() == 0) std::this_thread::yield();
    ASSERT_FALSE(server->Write("b", 1).error);
    first.join();
    second.join();
    EXPECT_EQ(got.load(), 2);
  }
}

TEST(MuxStreams, SessionEndLeavesBufferedDataReadableThenEndOfStream) {
  SessionPair p;
  auto [client, server] = p.Connect();
  ASSERT_TRUE(client && server);
  ASSERT_FALSE(client->Write("kept", 4).error);
  ASSERT_TRUE(p.client->Ping().ok());  // the data is buffered on the server by now
  p.server->Close();
  EXPECT_EQ(p.server->ShutdownError().text(), "session shutdown");
  auto [bytes, end] = testing::ReadStreamAll(*server);
  EXPECT_EQ(bytes, "kept");
  EXPECT_TRUE(IsEndOfStream(end));
  EXPECT_EQ(server->Write("x", 1).error.text(), "stream closed");
  EXPECT_EQ(p.server->AcceptStream().error().text(), "session shutdown");
  EXPECT_EQ(p.server->OpenStream().error().text(), "session shutdown");
  EXPECT_EQ(p.server->Ping().error().text(), "session shutdown");
  // The other side sees the connection end.
  p.client->Wait();
  EXPECT_TRUE(IsEndOfStream(p.client->ShutdownError())) << p.client->ShutdownError().text();
  p.server->Close();  // twice does nothing
}

TEST(MuxStreams, DeadlinesEndWaitingReadsAndWrites) {
  SessionPair p;
  auto [client, server] = p.Connect();
  ASSERT_TRUE(client && server);
  char buf[8];
  server->SetReadDeadline(MuxClock::now() + std::chrono::milliseconds(20));
  EXPECT_EQ(server->Read(buf, sizeof buf).error.text(), "i/o deadline reached");
  // Data that is already buffered is returned whatever the deadline.
  ASSERT_FALSE(client->Write("ab", 2).error);
  ASSERT_TRUE(p.client->Ping().ok());
  EXPECT_EQ(server->Read(buf, sizeof buf).count, 2u);
  server->SetReadDeadline(std::nullopt);

  // Use up the window (2 bytes of it are still unreported), then a write waits until its
  // deadline.
  const std::string window(262144 - 2, 'w');
  ASSERT_EQ(client->Write(window.data(), window.size()).count, window.size());
  client->SetWriteDeadline(MuxClock::now() + std::chrono::milliseconds(20));
  IoResult r = client->Write("x", 1);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.error.text(), "i/o deadline reached");
}

TEST(MuxStreams, WriteGivesUpAfterTheWriteTimeoutButTheFrameStillArrivesWhole) {
  // The raw peer does not read until the writer gave up.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int small = 4096;
  IgnoreResult(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  IgnoreResult(::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
  testing::LogCapture log;
  MuxConfig config = testing::TestConfig(log);
  config.connection_write_timeout = std::chrono::milliseconds(50);
  auto session = MuxSession::Accepting(std::make_unique<FdConn>(fds[0]), config);
  ASSERT_TRUE(session.ok());
  testing::RawPeer peer{UniqueFd(fds[1])};
  ASSERT_TRUE(peer.Write(RawFrameBytes(1, kMuxFlagSyn, 1, 0)));
  auto stream = session.value()->AcceptStream();
  ASSERT_TRUE(stream.ok());

  std::string data = Pattern(200000, 5);
  const std::string original = data;
  IoResult r = stream.value()->Write(data.data(), data.size());
  EXPECT_EQ(r.error.text(), "connection write timeout");
  data.assign(data.size(), 'X');  // the caller's buffer is its own again

  EXPECT_EQ(*peer.ReadFrame(), (RawFrame{0, 1, kMuxFlagAck, 1, 0, ""}));
  auto frame = peer.ReadFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->length, 200000u);
  EXPECT_TRUE(frame->body == original);
  // The session is still usable.
  ASSERT_FALSE(stream.value()->Write("ok", 2).error);
  EXPECT_EQ(peer.ReadFrame()->body, "ok");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(MuxOpeningSession, SendsSynAndStopsOpeningAfterNormalGoAway) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  testing::LogCapture log;
  auto session = MuxSession::Opening(std::make_unique<FdConn>(fds[0]), testing::TestConfig(log));
  ASSERT_TRUE(session.ok());
  testing::RawPeer peer{UniqueFd(fds[1])};

  auto stream = session.value()->OpenStream();
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream.value()->state(), MuxStreamState::kSynSent);
  EXPECT_EQ(*peer.ReadFrame(), (RawFrame{0, 1, kMuxFlagSyn, 1, 0, ""}));
  // The peer's acknowledgement establishes it.
  ASSERT_TRUE(peer.Write(RawFrameBytes(1, kMuxFlagAck, 1, 0)));
  ASSERT_TRUE(peer.Write(RawFrameBytes(3, 0, 0, 0)));  // normal go-away
  ASSERT_TRUE(peer.Write(RawFrameBytes(2, kMuxFlagSyn, 0, 3)));
  EXPECT_EQ(*peer.ReadFrame(), (RawFrame{0, 2, kMuxFlagAck, 0, 3, ""}));
  EXPECT_EQ(stream.value()->state(), MuxStreamState::kEstablished);
  EXPECT_EQ(session.value()->OpenStream().error().text(),
            "remote end is not accepting connections");
  EXPECT_FALSE(session.value()->IsClosed());
  EXPECT_TRUE(log.Lines().empty());
}

TEST(MuxOpeningSession, PingMeasuresARoundTrip) {
  SessionPair p;
  auto rtt = p.client->Ping();
  ASSERT_TRUE(rtt.ok()) << rtt.error().text();
  EXPECT_GT(rtt.value().count(), 0);
}

}  // namespace
}  // namespace whk
