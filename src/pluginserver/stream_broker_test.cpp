// StreamBroker on a pair of sessions: the test opens broker streams as the host does and
// claims ids as Dispense does.
#include "pluginserver/stream_broker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/mux_test_util.h"

namespace whk {
namespace {

using namespace std::chrono_literals;
using testing::ReadStreamAll;
using testing::ReadStreamExact;

// Long limits for the tests that must not see them; short ones for those that wait them out.
constexpr StreamBrokerOptions kPatient{10s, 10s, 10s};
constexpr StreamBrokerOptions kHasty{200ms, 200ms, 200ms};

// A host opening streams on one side and a broker on the other.
struct BrokerFixture {
  explicit BrokerFixture(StreamBrokerOptions options)
      : broker(std::make_unique<StreamBroker>(*pair.server, options)) {
    broker->Start();
  }
  ~BrokerFixture() {
    pair.client->Close();
    pair.server->Wait();
    broker.reset();
  }
  // Opens a stream and writes `preamble` on it.
  std::shared_ptr<MuxStream> Open(const std::string& preamble) {
    auto stream = pair.client->OpenStream();
    EXPECT_TRUE(stream.ok());
    if (!preamble.empty()) {
      EXPECT_FALSE(stream.value()->Write(preamble.data(), preamble.size()).error);
    }
    return stream.value();
  }
  testing::SessionPair pair;
  std::unique_ptr<StreamBroker> broker;
};

// True when the plugin closes `stream` (the host reads its end) with nothing sent before.
bool ClosedEmpty(MuxStream& stream) {
  auto [bytes, error] = ReadStreamAll(stream);
  return bytes.empty() && IsEndOfStream(error);
}

TEST(BrokerId, LittleEndianBothWays) {
  EXPECT_EQ(EncodeBrokerId(1), std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(EncodeBrokerId(0x04030201), "\x01\x02\x03\x04");
  EXPECT_EQ(DecodeBrokerId("\xFF\x00\x00\x80"), 0x800000FFu);
}

TEST(StreamBroker, IdsCountFromOneAndStreamsPairInEitherOrder) {
  BrokerFixture f(kPatient);
  EXPECT_EQ(f.broker->NextId(), 1u);
  EXPECT_EQ(f.broker->NextId(), 2u);

  // The stream arrives first and waits in its slot.
  auto host1 = f.Open(EncodeBrokerId(1));
  auto claimed1 = f.broker->Claim(1);
  ASSERT_TRUE(claimed1.ok()) << claimed1.error().text();
  EXPECT_EQ(ReadStreamExact(*host1, 4), std::string("\x01\x00\x00\x00", 4));

  // The claim comes first and waits for the stream.
  auto claim2 = std::async(std::launch::async, [&] { return f.broker->Claim(2); });
  auto host2 = f.Open(EncodeBrokerId(2));
  auto claimed2 = claim2.get();
  ASSERT_TRUE(claimed2.ok()) << claimed2.error().text();
  EXPECT_EQ(ReadStreamExact(*host2, 4), std::string("\x02\x00\x00\x00", 4));

  // The paired streams carry bytes both ways; the echo came before them.
  ASSERT_FALSE(claimed2.value()->Write("hi", 2).error);
  EXPECT_EQ(ReadStreamExact(*host2, 2), "hi");
  ASSERT_FALSE(host1->Write("yo", 2).error);
  EXPECT_EQ(ReadStreamExact(*claimed1.value(), 2), "yo");
  for (int i = 0; i < 1000 && f.broker->PendingCount() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(f.broker->PendingCount(), 0u);
}

TEST(StreamBroker, StreamForAnIdNobodyClaimsIsClosed) {
  BrokerFixture f(kHasty);
  auto host = f.Open(EncodeBrokerId(77));
  EXPECT_TRUE(ClosedEmpty(*host));
  EXPECT_EQ(f.broker->PendingCount(), 0u);
}

TEST(StreamBroker, ClaimTimesOutAndALateStreamIsClosed) {
  BrokerFixture f(kHasty);
  const uint32_t id = f.broker->NextId();
  auto claimed = f.broker->Claim(id);
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(claimed.error().text(), "timeout waiting for accept");
  EXPECT_EQ(f.broker->PendingCount(), 0u);
  auto late = f.Open(EncodeBrokerId(id));
  EXPECT_TRUE(ClosedEmpty(*late));
}

TEST(StreamBroker, ShortOrMissingPreambleClosesTheStream) {
  BrokerFixture f(kHasty);
  auto short_one = f.Open(std::string("\x01\x00", 2));
  ASSERT_FALSE(short_one->Close());
  EXPECT_TRUE(ClosedEmpty(*short_one));
  auto silent = f.Open("");  // never writes: closed when the preamble's time runs out
  EXPECT_TRUE(ClosedEmpty(*silent));
  EXPECT_EQ(f.broker->PendingCount(), 0u);
}

TEST(StreamBroker, ASilentStreamHoldsUpNoOther) {
  BrokerFixture f(kPatient);
  auto silent = f.Open("");
  auto host = f.Open(EncodeBrokerId(1));
  auto claimed = f.broker->Claim(1);
  ASSERT_TRUE(claimed.ok()) << claimed.error().text();
  EXPECT_EQ(ReadStreamExact(*host, 4), std::string("\x01\x00\x00\x00", 4));
}

TEST(StreamBroker, SecondStreamForAFullSlotIsClosedAtOnce) {
  BrokerFixture f(kPatient);
  auto first = f.Open(EncodeBrokerId(5));
  for (int i = 0; i < 5000 && f.broker->PendingCount() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(f.broker->PendingCount(), 1u);  // the first waits in its slot
  // The second is closed at once, long before any time limit, while the first waits.
  auto second = f.Open(EncodeBrokerId(5));
  EXPECT_TRUE(ClosedEmpty(*second));
  auto claimed = f.broker->Claim(5);
  ASSERT_TRUE(claimed.ok());
  EXPECT_EQ(ReadStreamExact(*first, 4), std::string("\x05\x00\x00\x00", 4));
}

TEST(StreamBroker, StopFailsWaitingClaims) {
  BrokerFixture f(kPatient);
  auto claim = std::async(std::launch::async, [&] { return f.broker->Claim(3); });
  std::this_thread::sleep_for(20ms);
  f.broker->Stop();
  auto claimed = claim.get();
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(claimed.error().text(), "stream broker stopped");
}

TEST(StreamBroker, TasksHandedToTheBrokerAreJoinedWithIt) {
  std::atomic<bool> ran{false};
  {
    BrokerFixture f(kPatient);
    ASSERT_TRUE(f.broker->Run([&] {
      std::this_thread::sleep_for(20ms);
      ran = true;
    }));
  }
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace whk
