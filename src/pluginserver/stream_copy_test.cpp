#include "pluginserver/stream_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "support/mux_test_util.h"

namespace whk {
namespace {

struct Pipe {
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  }
  ~Pipe() {
    CloseWrite();
    ::close(fds[0]);
  }
  void CloseWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  void Write(const std::string& s) {
    ASSERT_EQ(::write(fds[1], s.data(), s.size()), ssize_t(s.size()));
  }
  std::string ReadAvailable() {
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  int fds[2];
};

struct CopyFixture {
  CopyFixture() {
    ::fcntl(source.fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(log_pipe.fds[0], F_SETFL, O_NONBLOCK);
    auto [c, s] = sessions.Connect();
    client = c;
    server = s;
  }
  ~CopyFixture() { ::close(stop); }
  void Start() {
    task = std::thread(
        [this] { CopyPipeToStream(source.fds[0], stop, *server, "stdout", log, carry); });
  }
  void Stop() {
    const uint64_t one = 1;
    ASSERT_EQ(::write(stop, &one, sizeof one), 8);
  }
  Pipe source;
  Pipe log_pipe;
  TextLogger log{log_pipe.fds[1]};
  PipeCarry carry;
  int stop = ::eventfd(0, EFD_CLOEXEC);
  testing::SessionPair sessions;
  std::shared_ptr<MuxStream> client, server;
  std::thread task;
};

TEST(StreamCopy, CopiesInOrderAndStopsWithoutTakingMoreFromThePipe) {
  CopyFixture f;
  f.Start();
  f.source.Write("first line\n");
  f.source.Write("second line\n");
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
    ::fcntl(source.fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(log_pipe.fds[0], F_SETFL, O_NONBLOCK);
    TextLogger log(log_pipe.fds[1]);
    testing::AcceptingWithRawPeer t;
    ASSERT_TRUE(t.peer->Write(testing::RawFrameBytes(1, kMuxFlagSyn, 1, 0)));
    auto stream = t.session->AcceptStream();
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(t.peer->ReadFrame().has_value());
    ASSERT_TRUE(t.peer->Write(testing::RawFrameBytes(1, kMuxFlagRst, 1, 0) +
                              testing::RawFrameBytes(2, kMuxFlagSyn, 0, 1)));
    ASSERT_TRUE(t.peer->ReadFrame().has_value());  // the ping answer: the RST was handled
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    source.Write("refused\n");
    PipeCarry carry;
    CopyPipeToStream(source.fds[0], stop, *stream.value(), "stderr", log, carry);
    ::close(stop);
    const std::string line = log_pipe.ReadAvailable();
    EXPECT_NE(line.find(" [ERR] plugin: stream copy 'stderr' error: connection reset\n"),
              std::string::npos)
        << line;
    // The bytes taken from the pipe are not lost: the next connection's copy sends them first.
    CopyFixture next;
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
