#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace whk {
namespace {

// A pipe whose write end is handed to the owner under test; the read end tells whether the
// write end is still open anywhere (EOF once it is closed, "would block" while it is open).
class PipeProbe {
 public:
  PipeProbe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end_.reset(fds[0]);
    write_end_ = fds[1];
  }
  int write_end() const { return write_end_; }
  bool WriteEndClosed() const {
    char byte;
    const ssize_t n = ::read(read_end_.get(), &byte, 1);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == EAGAIN)) << "read returned " << n;
    return n == 0;
  }

 private:
  UniqueFd read_end_;
  int write_end_ = -1;
};

TEST(UniqueFd, ClosesWhenDestroyed) {
  PipeProbe probe;
  {
    UniqueFd owner(probe.write_end());
    EXPECT_TRUE(owner.valid());
    EXPECT_EQ(owner.get(), probe.write_end());
    EXPECT_FALSE(probe.WriteEndClosed());
  }
  EXPECT_TRUE(probe.WriteEndClosed());
}

TEST(UniqueFd, ResetClosesTheOldDescriptorAndKeepsTheNewOne) {
  PipeProbe first;
  PipeProbe second;
  UniqueFd owner(first.write_end());
  owner.reset(second.write_end());
  EXPECT_TRUE(first.WriteEndClosed());
  EXPECT_FALSE(second.WriteEndClosed());
  EXPECT_EQ(owner.get(), second.write_end());
  owner.reset();
  EXPECT_TRUE(second.WriteEndClosed());
  EXPECT_FALSE(owner);
  EXPECT_EQ(owner.get(), -1);
}

TEST(UniqueFd, ReleaseGivesUpOwnershipWithoutClosing) {
  PipeProbe probe;
  int fd;
  {
    UniqueFd owner(probe.write_end());
    fd = owner.release();
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_EQ(fd, probe.write_end());
  EXPECT_FALSE(probe.WriteEndClosed());
  UniqueFd(fd).reset();
  EXPECT_TRUE(probe.WriteEndClosed());
}

TEST(UniqueFd, MoveTransfersOwnership) {
  PipeProbe probe;
  PipeProbe overwritten;
  UniqueFd target(overwritten.write_end());
  {
    UniqueFd source(probe.write_end());
    UniqueFd middle(std::move(source));
    EXPECT_FALSE(source.valid());  // NOLINT(bugprone-use-after-move): checked on purpose
    target = std::move(middle);
    EXPECT_TRUE(overwritten.WriteEndClosed());  // the descriptor assigned over is closed
  }
  EXPECT_FALSE(probe.WriteEndClosed());  // the moved-from owners closed nothing
  EXPECT_EQ(target.get(), probe.write_end());
  target = UniqueFd();
  EXPECT_TRUE(probe.WriteEndClosed());
}

TEST(UniqueFd, NegativeNumbersMeanNone) {
  UniqueFd none(-5);
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.get(), -1);
}

}  // namespace
}  // namespace whk
