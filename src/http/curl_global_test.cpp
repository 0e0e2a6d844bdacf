#include "http/curl_global.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace whk {
namespace {

TEST(CurlGlobalTest, SigpipeCannotEndTheProcess) {
  EnsureCurlGlobalInit();
  EnsureCurlGlobalInit();
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  // Would end this test binary with the default action.
  EXPECT_EQ(raise(SIGPIPE), 0);
}

}  // namespace
}  // namespace whk
