#include "queue/tcp_connect.h"

#include <gtest/gtest.h>

#include <chrono>

#include "queue/dial_settings.h"

namespace whk {
namespace {

// The dial limit covers the name lookup: a limit that has run out fails the lookup itself.
TEST(ConnectTcpTest, TheLimitCoversTheNameLookup) {
  const Result<UniqueFd> socket = ConnectTcp("localhost", 5672, std::chrono::milliseconds(0));
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error().text(), "connect tcp localhost:5672: lookup failed: i/o timeout");
}

TEST(ConnectTcpTest, LookupFailuresNameTheLookup) {
  const Result<UniqueFd> socket =
      ConnectTcp("no-such-host.invalid", 5672, std::chrono::seconds(30));
  ASSERT_FALSE(socket.ok());
  const std::string prefix = "connect tcp no-such-host.invalid:5672: lookup failed: ";
  EXPECT_EQ(socket.error().text().substr(0, prefix.size()), prefix) << socket.error().text();
}

// A heartbeat goes out after the interval minus about a second of silence.
TEST(HeartbeatSilenceLimitTest, IntervalLessOneSecond) {
  using std::chrono::milliseconds;
  const struct {
    int interval_seconds;
    milliseconds limit;
  } cases[] = {{10, milliseconds(9000)},
               {5, milliseconds(4000)},
               {60, milliseconds(59000)},
               {2, milliseconds(1000)},
               {1, milliseconds(500)}};
  for (const auto& c : cases) {
    EXPECT_EQ(HeartbeatSilenceLimit(c.interval_seconds), c.limit) << c.interval_seconds;
  }
}

}  // namespace
}  // namespace whk
