#include "mux/background_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"

namespace whk {
namespace {

// Standard error as a pipe that nobody reads: writing lines must never block the caller, the
// lines that fit come out whole and in order, and the ones dropped are counted in a line.
TEST(BackgroundLines, APipeNobodyReadsNeverBlocksTheCaller) {
  PipeFds pipe;
  ASSERT_TRUE(OpenPipe(pipe, O_CLOEXEC));
  // The smallest pipe, filled by a few lines.
  IgnoreResult(::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096));
  const std::string padding(100, 'x');
  constexpr int kLines = 5000;  // more than the pipe and the queue hold together
  for (int i = 0; i < kLines; ++i) {
    BackgroundLines::Instance().Write(pipe.write.get(),
                                      "line " + std::to_string(i) + " " + padding + "\n");
  }
  // Only now is the pipe read; everything still queued goes out.
  std::string out;
  std::thread drain([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(pipe.read.get(), buf, sizeof buf);
      if (n <= 0) return;
      out.append(buf, static_cast<size_t>(n));
    }
  });
  BackgroundLines::Instance().WaitIdle();
  pipe.write.reset();  // the end of the stream lets the drain finish
  drain.join();

  // Lines arrive whole and in order. The first ones arrive without a gap (the queue holds
  // them); after that a line is taken whenever the writer has made room for one, so gaps may
  // appear. Every line is either written or counted as dropped.
  int received = 0;
  int next_allowed = 0;  // lines are numbered upwards; a gap skips dropped ones
  int dropped = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("line ", 0) == 0) {
      const int number = std::stoi(line.substr(5));
      EXPECT_EQ(line, "line " + std::to_string(number) + " " + padding);
      EXPECT_GE(number, next_allowed) << "out of order";
      if (received < static_cast<int>(BackgroundLines::kMaxPendingLines)) {
        EXPECT_EQ(number, received) << "a gap among the first lines";
      }
      next_allowed = number + 1;
      ++received;
      continue;
    }
    const size_t mark = line.find(" [WARN] mux: ");
    ASSERT_NE(mark, std::string::npos) << line;
    dropped += std::stoi(line.substr(mark + 13));
    EXPECT_NE(line.find(" diagnostic lines dropped: standard error is not being read"),
              std::string::npos);
  }
  EXPECT_GE(received, static_cast<int>(BackgroundLines::kMaxPendingLines));
  EXPECT_EQ(received + dropped, kLines);
}

TEST(BackgroundLines, LinesHaveTheMultiplexerFormat) {
  const std::string line = MuxDiagnosticLine("[ERR]", "frame for missing stream");
  // "2026/12/16 04:37:02 [ERR] mux: frame for missing stream\n"
  ASSERT_EQ(line.size(), 19 + std::string(" [ERR] mux: frame for missing stream\n").size());
  EXPECT_EQ(line.substr(19), " [ERR] mux: frame for missing stream\n");
}

}  // namespace
}  // namespace whk
