// The accepting side of the multiplexer driven frame by frame by a raw peer.
#include "mux/session.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <thread>

#include "mux/errors.h"
#include "support/mux_test_util.h"

namespace whk {
namespace {

using testing::AcceptingWithRawPeer;
using testing::HexBytes;
using testing::RawDataFrame;
using testing::RawFrame;
using testing::RawFrameBytes;

// The type bytes as they stand on the wire, kept apart from MuxFrameType, so a change of that
// enum's numbers makes these tests fail.
constexpr uint8_t kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3;

std::string Syn(uint32_t id) { return RawFrameBytes(kWindowUpdate, kMuxFlagSyn, id, 0); }
std::string Fin(uint32_t id) { return RawFrameBytes(kWindowUpdate, kMuxFlagFin, id, 0); }
std::string PingSyn(uint32_t value) { return RawFrameBytes(kPing, kMuxFlagSyn, 0, value); }

// `length` is the body size only for data frames; a window update carries its increment there, a
// ping its value and a go-away its code, without a body.
RawFrame Frame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, std::string body = "") {
  return RawFrame{0, type, flags, id, length, std::move(body)};
}

// Sends a ping and expects its answer as the next frame: everything the peer sent before has
// been handled, and nothing else was sent in between.
void ExpectNextFrameIsPingAnswer(testing::RawPeer& peer, uint32_t value) {
  ASSERT_TRUE(peer.Write(PingSyn(value)));
  auto frame = peer.ReadFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, Frame(kPing, kMuxFlagAck, 0, value));
}

// Opens stream `id` from the peer's side, accepts it and consumes the ACK, so that the next frame
// a test reads is one it caused itself. ASSERT_ macros need a void function, so problems are
// reported with EXPECT_, and a failed accept returns nullptr, which callers must check.
std::shared_ptr<MuxStream> AcceptOpened(AcceptingWithRawPeer& t, uint32_t id) {
  EXPECT_TRUE(t.peer->Write(Syn(id)));
  auto stream = t.session->AcceptStream();
  EXPECT_TRUE(stream.ok()) << stream.error().text();
  auto ack = t.peer->ReadFrame();
  EXPECT_TRUE(ack.has_value());
  if (ack) {
    EXPECT_EQ(*ack, Frame(kWindowUpdate, kMuxFlagAck, id, 0));
  }
  return stream.ok() ? stream.value() : nullptr;
}

TEST(MuxAcceptingSession, AcceptSendsExactlyOneAcknowledgement) {
  AcceptingWithRawPeer t;
  auto stream = AcceptOpened(t, 1);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->id(), 1u);
  EXPECT_EQ(stream->state(), MuxStreamState::kEstablished);
  // The next frame of the stream carries no flag any more.
  ASSERT_FALSE(stream->Write("x", 1).error);
  EXPECT_EQ(*t.peer->ReadFrame(), Frame(kData, 0, 1, 1, "x"));
  EXPECT_TRUE(t.log.Lines().empty());
}

TEST(MuxAcceptingSession, DataFrameWithSynCreatesBuffersAndQueuesTheStream) {
  AcceptingWithRawPeer t;
  // The opening frame may carry data as well: its 5 bytes count against the window at once and
  // leave 262139 of 262144.
  ASSERT_TRUE(t.peer->Write(RawDataFrame(kMuxFlagSyn, 3, "hello")));
  auto stream = t.session->AcceptStream();
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream.value()->id(), 3u);
  // The acknowledgement reports no window yet: 5 bytes are still buffered.
  EXPECT_EQ(*t.peer->ReadFrame(), Frame(kWindowUpdate, kMuxFlagAck, 3, 0));
  EXPECT_EQ(testing::ReadStreamExact(*stream.value(), 5), "hello");
}

TEST(MuxAcceptingSession, StreamsAreAcceptedInArrivalOrderWhateverTheirIds) {
  AcceptingWithRawPeer t;
  ASSERT_TRUE(t.peer->Write(Syn(7) + Syn(1) + Syn(4)));
  for (uint32_t id : {7u, 1u, 4u}) {
    auto stream = t.session->AcceptStream();
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ(stream.value()->id(), id);
  }
}

// Each case is one peer misbehaving: the session ends with the given error and line (an empty
// line: no line at all), and a go-away with the protocol-error code reaches the peer when asked.
TEST(MuxAcceptingSession, BadInputEndsTheSessionWithTheRightErrorAndLine) {
  // The garbage case reports 71 because that is the value of the byte 'G', read as the version. In
  // the window case 262145 is one byte above the initial 262144. State 5 is kRemoteClose, reached
  // through the first FIN. The body case announces 100 bytes and delivers 10. The header case
  // gives its length explicitly, since a string built from a plain literal would stop at the first
  // zero byte.
  struct Case {
    const char* name;
    std::string input;
    // Ends the input for the cases whose error is the absent rest; otherwise the session would go
    // on waiting for more bytes.
    bool close_after;
    const char* error;
    const char* line;
    bool go_away;
  } cases[] = {
      {"version byte 1", RawFrameBytes(kPing, kMuxFlagSyn, 0, 1, "", 1), false,
       "invalid protocol version", "[ERR] mux: Invalid protocol version: 1", false},
      {"garbage", "GET / HTTP/1.1\r\n\r\n", false, "invalid protocol version",
       "[ERR] mux: Invalid protocol version: 71", false},
      {"type 4", RawFrameBytes(4, 0, 0, 0), false, "invalid msg type", "", false},
      {"window overrun", RawDataFrame(kMuxFlagSyn, 1, std::string(262145, 'a')), false,
       "recv window exceeded",
       "[ERR] mux: receive window exceeded (stream: 1, remain: 262144, recv: 262145)", true},
      {"duplicate SYN", Syn(1) + Syn(1), false, "duplicate stream initiated",
       "[ERR] mux: duplicate stream declared", true},
      {"FIN after the peer's FIN", Syn(1) + Fin(1) + Fin(1), false, "unexpected flag",
       "[ERR] mux: unexpected FIN flag in state 5", true},
      {"data with FIN after the peer's FIN", Syn(1) + Fin(1) + RawDataFrame(kMuxFlagFin, 1, "z"),
       false, "unexpected flag", "[ERR] mux: unexpected FIN flag in state 5", true},
      {"drop inside a header", std::string("\0\0\0", 3), true, "unexpected EOF",
       "[ERR] mux: Failed to read header: unexpected EOF", false},
      {"drop inside a body", RawFrameBytes(kData, kMuxFlagSyn, 1, 100, "0123456789"), true,
       "unexpected EOF", "[ERR] mux: Failed to read stream data: unexpected EOF", false},
      {"drop between frames", Syn(1), true, "EOF", "", false},
      {"go-away protocol error", RawFrameBytes(kGoAway, 0, 0, 1), false,
       "peer reported a protocol error", "[ERR] mux: received protocol error go away", false},
      {"go-away internal error", RawFrameBytes(kGoAway, 0, 0, 2), false,
       "peer reported an internal error", "[ERR] mux: received internal error go away", false},
      {"go-away code 3", RawFrameBytes(kGoAway, 0, 0, 3), false, "unexpected go away received",
       "[ERR] mux: received unexpected go away", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcceptingWithRawPeer t;
    // The session may end, and close, before all of the input is written.
    t.peer->Write(c.input);
    if (c.close_after) t.peer->ShutdownWrite();
    ASSERT_TRUE(t.session->WaitFor(std::chrono::seconds(10)));
    EXPECT_EQ(t.session->ShutdownError().text(), c.error);
    if (*c.line == '\0') {
      EXPECT_TRUE(t.log.Lines().empty()) << t.log.Lines().front();
    } else {
      EXPECT_TRUE(t.log.Has(c.line)) << (t.log.Lines().empty() ? "" : t.log.Lines().front());
    }
    if (c.go_away) {
      // Skip acknowledgements of accepted streams; the go-away is the last frame.
      std::optional<RawFrame> last;
      while (auto f = t.peer->ReadFrame(std::chrono::seconds(2))) last = f;
      ASSERT_TRUE(last.has_value());
      EXPECT_EQ(*last, Frame(kGoAway, 0, 0, 1));
    }
    EXPECT_TRUE(t.peer->WaitClosed());
    // An ended session refuses to accept.
    EXPECT_FALSE(t.session->AcceptStream().ok());
  }
}

TEST(MuxAcceptingSession, DiagnosticLinesHaveTimeLevelAndTag) {
  AcceptingWithRawPeer t;
  // Stream 5 was never opened, so this FIN produces the warning whose format is checked: Type 1 is
  // a window update, Flags 4 is FIN.
  ASSERT_TRUE(t.peer->Write(Fin(5)));
  // The session writes the line at its own pace, so the test waits for it before taking the first
  // line.
  ASSERT_TRUE(t.log.WaitFor("frame for missing stream: Vsn:0 Type:1 Flags:4 StreamID:5 Length:0"));
  const std::string line = t.log.Lines().front();
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[WARN\] mux: frame for missing )"
                       R"(stream: Vsn:0 Type:1 Flags:4 StreamID:5 Length:0\n)")))
      << line;
}

TEST(MuxAcceptingSession, BacklogOverflowIsRefusedWithRstAndTheSessionGoesOn) {
  AcceptingWithRawPeer t;
  std::string syns;
  // Odd ids from 1 to 513: i = 256 gives 2 * 256 + 1 = 513, the one stream beyond a backlog of
  // 256.
  for (uint32_t i = 0; i < 257; ++i) syns += Syn(2 * i + 1);
  ASSERT_TRUE(t.peer->Write(syns));
  EXPECT_EQ(*t.peer->ReadFrame(), Frame(kWindowUpdate, kMuxFlagRst, 513, 0));
  EXPECT_TRUE(t.log.WaitFor("[WARN] mux: backlog exceeded, forcing connection reset"));
  EXPECT_TRUE(
      t.log.WaitFor("[WARN] mux: frame for missing stream: Vsn:0 Type:1 Flags:1 StreamID:513 "
                    "Length:0"));
  EXPECT_EQ(t.session->NumStreams(), 256u);
  for (uint32_t i = 0; i < 256; ++i) {
    // Nothing was acknowledged while the streams sat in the queue: each ACK follows its own
    // accept, so the two can be checked in step.
    auto stream = t.session->AcceptStream();
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ(stream.value()->id(), 2 * i + 1);
    EXPECT_EQ(*t.peer->ReadFrame(), Frame(kWindowUpdate, kMuxFlagAck, 2 * i + 1, 0));
  }
  // The refused id is free again.
  ASSERT_TRUE(t.peer->Write(Syn(513)));
  auto late = t.session->AcceptStream();
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late.value()->id(), 513u);
  EXPECT_FALSE(t.session->IsClosed());
}

TEST(MuxAcceptingSession, WindowUpdateOnlyAfterHalfTheWindowWasRead) {
  AcceptingWithRawPeer t;
  auto stream = AcceptOpened(t, 1);
  ASSERT_NE(stream, nullptr);
  std::string data(262144, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // Uses up the whole window in one frame: the receive window is now 0 and 262144 bytes are
  // buffered.
  ASSERT_TRUE(t.peer->Write(RawDataFrame(0, 1, data)));

  // Leaves 131073 bytes buffered, so the update would be (262144 - 131073) - 0 = 131071, one short
  // of the half at which it is sent.
  EXPECT_EQ(testing::ReadStreamExact(*stream, 131071), data.substr(0, 131071));
  // No update went out: the next frame the peer sees is the ping answer.
  ExpectNextFrameIsPingAnswer(*t.peer, 1);

  char one;
  // This byte raises the owed amount to 131072, exactly half, and the update goes out from within
  // Read.
  IoResult r = stream->Read(&one, 1);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(one, data[131071]);
  EXPECT_EQ(*t.peer->ReadFrame(), Frame(kWindowUpdate, 0, 1, 131072));
  // The full window is available again once everything is read.
  EXPECT_EQ(testing::ReadStreamExact(*stream, 131072), data.substr(131072));
  // Now nothing is buffered and the window stands at 131072, so (262144 - 0) - 131072 = 131072 is
  // owed again.
  EXPECT_EQ(*t.peer->ReadFrame(), Frame(kWindowUpdate, 0, 1, 131072));
  // One byte more than the window allows is now refused.
  ASSERT_TRUE(t.peer->Write(RawDataFrame(0, 1, std::string(262144, 'b'))));
  // The answer shows that the full-window frame was taken without an error. Nobody reads its
  // bytes, so the window stays at 0 for the next one.
  ExpectNextFrameIsPingAnswer(*t.peer, 2);
  ASSERT_TRUE(t.peer->Write(RawDataFrame(0, 1, "c")));
  ASSERT_TRUE(t.session->WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(t.session->ShutdownError().text(), "recv window exceeded");
  EXPECT_TRUE(t.log.Has("[ERR] mux: receive window exceeded (stream: 1, remain: 0, recv: 1)"));
}

TEST(MuxAcceptingSession, LargeWriteWaitsForTheWindowBetweenFrames) {
  AcceptingWithRawPeer t;
  auto stream = AcceptOpened(t, 1);
  ASSERT_NE(stream, nullptr);
  std::string data(300000, '\0');
  // 251 does not divide 262144 (the remainder is 100), so the second frame starts with byte 100,
  // and a restart from the beginning of the data would be noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  IoResult result;
  // Write blocks once the window is used up, so it runs in its own thread; `result` may be read
  // only after the join.
  std::thread writer([&] { result = stream->Write(data.data(), data.size()); });

  EXPECT_EQ(*t.peer->ReadFrame(), Frame(kData, 0, 1, 262144, data.substr(0, 262144)));
  // The writer waits for window: the ping's answer comes before any more data.
  ExpectNextFrameIsPingAnswer(*t.peer, 9);
  // Gives the window back; the writer wakes and sends the rest, 300000 - 262144 = 37856 bytes.
  ASSERT_TRUE(t.peer->Write(RawFrameBytes(kWindowUpdate, 0, 1, 262144)));
  EXPECT_EQ(*t.peer->ReadFrame(), Frame(kData, 0, 1, 37856, data.substr(262144)));
  writer.join();
  EXPECT_EQ(result.count, 300000u);
  EXPECT_FALSE(result.error);
}

TEST(MuxAcceptingSession, FinHandlingByStateAndFramesForRemovedStreams) {
  AcceptingWithRawPeer t;
  auto stream = AcceptOpened(t, 5);
  ASSERT_NE(stream, nullptr);
  // Half-closed here first: FIN goes out, the stream stays in the table.
  EXPECT_FALSE(stream->Close());
  EXPECT_EQ(*t.peer->ReadFrame(), Frame(kWindowUpdate, kMuxFlagFin, 5, 0));
  EXPECT_EQ(stream->state(), MuxStreamState::kLocalClose);
  EXPECT_EQ(t.session->NumStreams(), 1u);
  // The peer's FIN closes it and removes it.
  ASSERT_TRUE(t.peer->Write(Fin(5)));
  // The ping serves as a barrier: frames are handled in order, so its answer means that the FIN
  // has taken effect and the state can be checked without waiting.
  ExpectNextFrameIsPingAnswer(*t.peer, 1);
  EXPECT_EQ(stream->state(), MuxStreamState::kClosed);
  EXPECT_EQ(t.session->NumStreams(), 0u);
  // A further FIN for the removed stream is only logged.
  ASSERT_TRUE(t.peer->Write(Fin(5)));
  ExpectNextFrameIsPingAnswer(*t.peer, 2);
  EXPECT_TRUE(
      t.log.Has("[WARN] mux: frame for missing stream: Vsn:0 Type:1 Flags:4 StreamID:5 Length:0"));
  EXPECT_FALSE(t.session->IsClosed());
}

TEST(MuxAcceptingSession, PeerFinGivesEndOfStreamAfterBufferedDataAndWritesGoOn) {
  AcceptingWithRawPeer t;
  auto stream = AcceptOpened(t, 1);
  ASSERT_NE(stream, nullptr);
  // The FIN arrives in the same frame as the data, yet the 10 bytes must come out before the end
  // of the stream. Reading them frees too little window for an update, so "reply" is the next
  // frame.
  ASSERT_TRUE(t.peer->Write(RawDataFrame(kMuxFlagFin, 1, "last words")));
  auto [bytes, error] = testing::ReadStreamAll(*stream);
  EXPECT_EQ(bytes, "last words");
  EXPECT_TRUE(IsEndOfStream(error)) << error.text();
  EXPECT_EQ(stream->state(), MuxStreamState::kRemoteClose);
  ASSERT_FALSE(stream->Write("reply", 5).error);
  EXPECT_EQ(*t.peer->ReadFrame(), Frame(kData, 0, 1, 5, "reply"));
  // Closing now ends the stream on both sides.
  EXPECT_FALSE(stream->Close());
  EXPECT_EQ(*t.peer->ReadFrame(), Frame(kWindowUpdate, kMuxFlagFin, 1, 0));
  EXPECT_EQ(stream->state(), MuxStreamState::kClosed);
  EXPECT_EQ(t.session->NumStreams(), 0u);
  EXPECT_EQ(stream->Write("x", 1).error.text(), "stream closed");
  EXPECT_FALSE(stream->Close());  // nothing more is sent
  // The ping answer coming next proves that neither the refused write nor the second Close put a
  // frame on the wire.
  ExpectNextFrameIsPingAnswer(*t.peer, 3);
}

TEST(MuxAcceptingSession, ResetStreamFailsReadsAndWrites) {
  AcceptingWithRawPeer t;
  auto stream = AcceptOpened(t, 1);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(t.peer->Write(RawFrameBytes(kWindowUpdate, kMuxFlagRst, 1, 0)));
  ExpectNextFrameIsPingAnswer(*t.peer, 1);
  char buf[4];
  EXPECT_EQ(stream->Read(buf, sizeof buf).error.text(), "connection reset");
  EXPECT_EQ(stream->Write("x", 1).error.text(), "connection reset");
  EXPECT_EQ(t.session->NumStreams(), 0u);
}

TEST(MuxAcceptingSession, DataForMissingStreamIsDiscarded) {
  AcceptingWithRawPeer t;
  // The 5000 body bytes have to be consumed: left in the input, they would be parsed as headers
  // and the ping would get no answer.
  ASSERT_TRUE(t.peer->Write(RawDataFrame(0, 9, std::string(5000, 'q'))));
  ExpectNextFrameIsPingAnswer(*t.peer, 4);
  EXPECT_TRUE(t.log.Has("[WARN] mux: Discarding data for stream: 9"));
  EXPECT_FALSE(t.session->IsClosed());
}

TEST(MuxAcceptingSession, AnswersPingsAndIgnoresUnknownAnswersAndNormalGoAway) {
  AcceptingWithRawPeer t;
  ASSERT_TRUE(t.peer->Write(PingSyn(7)));
  auto answer = t.peer->ReadFrame();
  ASSERT_TRUE(answer.has_value());
  // Encodes the answer again to compare raw bytes: version 0, type 2, flags 0002 (ACK), stream id
  // 0 and the value 7, each field with its high byte first.
  EXPECT_EQ(HexBytes(RawFrameBytes(answer->type, answer->flags, answer->stream_id, answer->length)),
            "00 02 00 02 00 00 00 00 00 00 00 07");
  // The session sent no ping with this value, so the answer matches nothing and must be dropped
  // without a log line.
  ASSERT_TRUE(t.peer->Write(RawFrameBytes(kPing, kMuxFlagAck, 0, 12345)));
  // Code 0 announces a normal end; unlike codes 1, 2 and 3 it does not end the session.
  ASSERT_TRUE(t.peer->Write(RawFrameBytes(kGoAway, 0, 0, 0)));
  ExpectNextFrameIsPingAnswer(*t.peer, 8);
  EXPECT_FALSE(t.session->IsClosed());
  EXPECT_TRUE(t.log.Lines().empty());
}

TEST(MuxAcceptingSession, KeepAliveEndsTheSessionWhenPingsGoUnanswered) {
  AcceptingWithRawPeer t([](MuxConfig& c) {
    c.enable_keepalive = true;
    c.keepalive_interval = std::chrono::milliseconds(20);
    c.connection_write_timeout = std::chrono::milliseconds(50);
  });
  EXPECT_EQ(*t.peer->ReadFrame(), Frame(kPing, kMuxFlagSyn, 0, 0));
  ASSERT_TRUE(t.session->WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(t.session->ShutdownError().text(), "keepalive timeout");
  EXPECT_TRUE(t.log.Has("[ERR] mux: keepalive failed: i/o deadline reached"));
}

TEST(MuxAcceptingSession, KeepAlivePingsCountUpWhileAnswered) {
  AcceptingWithRawPeer t([](MuxConfig& c) {
    c.enable_keepalive = true;
    c.keepalive_interval = std::chrono::milliseconds(5);
  });
  for (uint32_t value = 0; value < 4; ++value) {
    auto ping = t.peer->ReadFrame();
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(*ping, Frame(kPing, kMuxFlagSyn, 0, value));
    // Each ping is answered with its own value, and the next one must carry the value one higher,
    // starting from 0.
    ASSERT_TRUE(t.peer->Write(RawFrameBytes(kPing, kMuxFlagAck, 0, value)));
  }
  EXPECT_FALSE(t.session->IsClosed());
}

TEST(MuxAcceptingSession, PeerClosingTheConnectionEndsAcceptWithEndOfStream) {
  AcceptingWithRawPeer t;
  Result<std::shared_ptr<MuxStream>> accepted = Error();
  std::thread acceptor([&] { accepted = t.session->AcceptStream(); });
  t.peer->Close();
  acceptor.join();
  ASSERT_FALSE(accepted.ok());
  EXPECT_TRUE(IsEndOfStream(accepted.error())) << accepted.error().text();
  EXPECT_TRUE(t.log.Lines().empty());
}

TEST(MuxAcceptingSession, RandomFramesNeverCrashAndAlwaysEnd) {
  // mt19937 yields the same numbers for a given seed on each platform, so every run feeds the
  // session the same inputs.
  std::mt19937 rng(20240131);
  for (int round = 0; round < 150; ++round) {
    AcceptingWithRawPeer t;
    std::string input;
    const int frames = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < frames; ++i) {
      // Types 0 to 4 are the four known ones and an invalid one, flags 0 to 15 are the
      // combinations of four bits, and with only four ids the frames often meet on the same
      // stream.
      const uint8_t type = static_cast<uint8_t>(rng() % 5);
      const uint16_t flags = static_cast<uint16_t>(rng() % 16);
      const uint32_t id = rng() % 4;
      if (type == kData && rng() % 2 == 0) {
        input += RawDataFrame(flags, id, std::string(rng() % 300, 'd'));
      } else {
        // About half of these lengths are 0 to 7, the others span 32 bits. A data header made here
        // has no body of its own, so the frames after it can be taken for its body.
        input += RawFrameBytes(type, flags, id, rng() % 2 == 0 ? rng() % 8 : rng());
      }
    }
    // About a third of the inputs are cut at a random point, from empty to complete, so the end
    // can fall inside a header or a body.
    if (rng() % 3 == 0) input.resize(rng() % (input.size() + 1));
    // Reads once from each stream and ignores the errors. The loop ends when the ended session
    // refuses AcceptStream, which is what lets the join below return.
    std::thread acceptor([&] {
      for (;;) {
        auto s = t.session->AcceptStream();
        if (!s.ok()) break;
        char buf[64];
        s.value()->Read(buf, sizeof buf).error.IgnoreError();
        s.value()->Close().IgnoreError();
      }
    });
    t.peer->Write(input);
    t.peer->Close();
    EXPECT_TRUE(t.session->WaitFor(std::chrono::seconds(10))) << HexBytes(input);
    t.session->Close();
    acceptor.join();
  }
}

TEST(MuxConfigCheck, RejectsSettingsASessionCannotRunWith) {
  struct Case {
    const char* name;
    std::function<void(MuxConfig&)> change;
    bool ok;
  } cases[] = {
      {"defaults", [](MuxConfig&) {}, true},
      {"backlog 0", [](MuxConfig& c) { c.accept_backlog = 0; }, false},
      {"keep-alive interval 0",
       [](MuxConfig& c) { c.keepalive_interval = std::chrono::milliseconds(0); }, false},
      {"window below 262144", [](MuxConfig& c) { c.max_stream_window = 262143; }, false},
      {"larger window", [](MuxConfig& c) { c.max_stream_window = 1 << 20; }, true},
  };
  for (const Case& c : cases) {
    MuxConfig config;
    c.change(config);
    EXPECT_EQ(VerifyMuxConfig(config).ok(), c.ok) << c.name;
    auto conns = SocketPairConns();
    ASSERT_TRUE(conns.ok());
    // Opening a session must give the same verdict as the plain check, so an unusable config is
    // turned away there as well.
    EXPECT_EQ(MuxSession::Accepting(std::move(conns->first), config).ok(), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace whk
