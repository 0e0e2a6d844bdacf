/*
 * Runs CopyPipeToStream between real pipes and in-memory multiplexer sessions and checks each way
 * the copy can end: stop signal, end of pipe, closed session and failed write. A test writes into
 * a source pipe, reads what reaches the client stream, then looks at what is left in the pipe, the
 * log pipe or the carry. Those leftovers show that output a connection did not deliver is still
 * there for the next one.
 */
#include "pluginserver/stream_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"
#include "support/mux_test_util.h"

namespace whk {
namespace {

struct Pipe {
  Pipe() {
    // Aborts because gtest's ASSERT macros cannot be used in a constructor.
    if (!OpenPipe(ends, O_CLOEXEC)) std::abort();
  }
  void CloseWrite() { ends.write.reset(); }
  void Write(const std::string& s) {
    ASSERT_EQ(::write(ends.write.get(), s.data(), s.size()), ssize_t(s.size()));
  }
  std::string ReadAvailable() {
    char buf[256];
    const ssize_t n = ::read(ends.read.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  PipeFds ends;
};

struct CopyFixture {
  // Both read ends are non-blocking: the copy requires it of its source, and ReadAvailable on an
  // empty pipe must return "" instead of hanging while the write end is open.
  CopyFixture() {
    IgnoreResult(::fcntl(source.ends.read.get(), F_SETFL, O_NONBLOCK));
    IgnoreResult(::fcntl(log_pipe.ends.read.get(), F_SETFL, O_NONBLOCK));
    auto [c, s] = sessions.Connect();
    client = c;
    server = s;
  }
  void Start() {
    task = std::thread([this] {
      CopyPipeToStream(source.ends.read.get(), stop.get(), *server, "stdout", log, carry);
    });
  }
  void Stop() {
    // An eventfd takes an 8-byte integer. The copy only polls the descriptor and never reads it,
    // so it stays readable once signalled.
    const uint64_t one = 1;
    ASSERT_EQ(::write(stop.get(), &one, sizeof one), 8);
  }
  Pipe source;
  Pipe log_pipe;
  TextLogger log{log_pipe.ends.write.get()};
  PipeCarry carry;
  UniqueFd stop{::eventfd(0, EFD_CLOEXEC)};
  testing::SessionPair sessions;
  std::shared_ptr<MuxStream> client, server;
  // Must be joined before the fixture goes away, since destroying a joinable std::thread
  // terminates the process.
  std::thread task;
};

TEST(StreamCopy, CopiesInOrderAndStopsWithoutTakingMoreFromThePipe) {
  CopyFixture f;
  f.Start();
  f.source.Write("first line\n");
  f.source.Write("second line\n");
  // Reading all 23 bytes (11 + 12) before Stop matters: the copy checks the stop descriptor first,
  // so an earlier stop could leave the second line in the pipe.
  EXPECT_EQ(testing::ReadStreamExact(*f.client, 23), "first line\nsecond line\n");
  f.Stop();
  f.task.join();
  // Output written after the stop waits in the pipe for the next connection.
  f.source.Write("kept for later\n");
  EXPECT_EQ(f.source.ReadAvailable(), "kept for later\n");
  EXPECT_EQ(f.log_pipe.ReadAvailable(), "");
}

TEST(StreamCopy, EndOfPipeEndsSilentlyAndAFailedWriteIsLogged) {
  {
    CopyFixture f;
    f.Start();
    f.source.Write("bye\n");
    f.source.CloseWrite();
    f.task.join();
    EXPECT_EQ(testing::ReadStreamExact(*f.client, 4), "bye\n");
    EXPECT_EQ(f.log_pipe.ReadAvailable(), "");
  }
  {
    // The session ended: the task stops without taking the bytes.
    CopyFixture f;
    f.sessions.server->Close();
    f.Start();
    f.source.Write("kept\n");
    f.task.join();
    EXPECT_EQ(f.source.ReadAvailable(), "kept\n");
    EXPECT_EQ(f.log_pipe.ReadAvailable(), "");
  }
  {
    // The host reset the stream: the write fails and the failure is logged.
    Pipe source, log_pipe;
    IgnoreResult(::fcntl(source.ends.read.get(), F_SETFL, O_NONBLOCK));
    IgnoreResult(::fcntl(log_pipe.ends.read.get(), F_SETFL, O_NONBLOCK));
    TextLogger log(log_pipe.ends.write.get());
    testing::AcceptingWithRawPeer t;
    ASSERT_TRUE(t.peer->Write(testing::RawFrameBytes(1, kMuxFlagSyn, 1, 0)));
    auto stream = t.session->AcceptStream();
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(t.peer->ReadFrame().has_value());
    ASSERT_TRUE(t.peer->Write(testing::RawFrameBytes(1, kMuxFlagRst, 1, 0) +
                              testing::RawFrameBytes(2, kMuxFlagSyn, 0, 1)));
    ASSERT_TRUE(t.peer->ReadFrame().has_value());  // the ping answer: the RST was handled
    const UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    source.Write("refused\n");
    PipeCarry carry;
    // Runs on the test's own thread and returns only because the write fails; had the reset not
    // been handled yet, the write could succeed and the next poll would wait forever.
    CopyPipeToStream(source.ends.read.get(), stop.get(), *stream.value(), "stderr", log, carry);
    const std::string line = log_pipe.ReadAvailable();
    EXPECT_NE(line.find(" [ERR] plugin: stream copy 'stderr' error: connection reset\n"),
              std::string::npos)
        << line;
    // The bytes taken from the pipe are not lost: the next connection's copy sends them first.
    CopyFixture next;
    // Filled before Start, because the copy takes the carry once, at its beginning. The 8 carried
    // bytes then precede the 6 new ones, 14 in all.
    next.carry.Keep(carry.Take());
    next.Start();
    next.source.Write("newer\n");
    EXPECT_EQ(testing::ReadStreamExact(*next.client, 14), "refused\nnewer\n");
    next.Stop();
    next.task.join();
  }
}

}  // namespace
}  // namespace whk
