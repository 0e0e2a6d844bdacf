#include "webhooks/sigpipe_guard.h"

#include <gtest/gtest.h>

#include <csignal>

namespace whk {
namespace {

bool SigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(SigpipeGuardTest, SwallowsTheSignalRaisedInsideAndRestoresTheMask) {
  // With the default action a delivered SIGPIPE would end this test binary.
  std::signal(SIGPIPE, SIG_DFL);
  {
    SigpipeGuard guard;
    ASSERT_EQ(std::raise(SIGPIPE), 0);
    EXPECT_TRUE(SigpipePending());
  }
  EXPECT_FALSE(SigpipePending());
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

}  // namespace
}  // namespace whk
