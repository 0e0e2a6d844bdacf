#include "delivery/deliveries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "delivery/message.h"
#include "support/manual_env.h"
#include "support/temp_dir.h"

namespace whk {
namespace {

constexpr char kEndpoint[] = "http://hooks.invalid/p";

Target MakeTarget(std::vector<std::string> events) {
  Target target;
  target.Endpoint = kEndpoint;
  target.ExpectCode = 200;
  target.Events = std::move(events);
  return target;
}

Delivery DeliveryOf(const std::string& endpoint) {
  Message message;
  message.Endpoint = endpoint;
  message.ExpectCode = 200;
  message.IDEvento = "17";
  Delivery delivery;
  delivery.body = EncodeMessage(message);
  return delivery;
}

// Deliveries whose every POST fails (or throws while `throw_next` is set), with its day files
// in a directory of its own.
struct Fixture {
  explicit Fixture(const std::vector<Target>& targets)
      : log(std::make_shared<const DayLog>(env, dir.path())),
        deliveries(
            targets,
            [this](const Message&, const DeliverySigning*) {
              ++posts;
              if (throw_next) throw std::runtime_error("disk full");
              DeliveryResult result;
              result.error = Error::New("refused");
              result.outcome = AttemptOutcome::kTransportError;
              return result;
            },
            log, nullptr, env) {}

  // Every line of the day's error file.
  std::string Errors() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().string().ends_with(".error.log")) {
        std::ifstream file(entry.path());
        std::stringstream text;
        text << file.rdbuf();
        all += text.str();
      }
    }
    return all;
  }

  testing::ManualEnv env;
  testing::TempDir dir;
  std::atomic<int> posts{0};
  std::atomic<bool> throw_next{false};
  std::shared_ptr<const DayLog> log;
  Deliveries deliveries;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The first target with an endpoint decides the endpoint's delivery policy, also when it has
// none of the keys: a later target with the same endpoint changes nothing.
TEST(Deliveries, FirstTargetWithAnEndpointHoldsItsPolicyEvenWithoutKeys) {
  const Target plain = MakeTarget({"alta"});
  Target keyed = MakeTarget({"baja"});
  keyed.RetryWaits = std::vector<std::chrono::milliseconds>{std::chrono::seconds(7)};
  keyed.Protection.Breaker = CircuitBreakerSettings{1, std::chrono::seconds(60)};
  struct Case {
    const char* name;
    std::vector<Target> targets;
    bool policy;  // the keyed target's keys apply
  } cases[] = {
      {"first without keys", {plain, keyed}, false},
      {"first with keys", {keyed, plain}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture(c.targets);
    EXPECT_EQ(fixture.deliveries.HasLimits(), c.policy);
    const std::unique_ptr<TakenJob> job = fixture.deliveries.Take(DeliveryOf(kEndpoint));
    EXPECT_EQ(job->Lane(), kEndpoint);
    ASSERT_EQ(job->RetryWaits() != nullptr, c.policy);
    if (c.policy) {
      EXPECT_EQ(*job->RetryWaits(), *keyed.RetryWaits);
    }
    EXPECT_EQ(job->Attempt(1, false).kind, JobOutcome::Kind::kFailed);
    // The breaker opened: the next attempt is deferred for its cool-off, which is no moment.
    const JobOutcome second = job->Attempt(2, false);
    EXPECT_EQ(second.kind, c.policy ? JobOutcome::Kind::kDeferred : JobOutcome::Kind::kFailed);
    EXPECT_FALSE(second.moment);
    EXPECT_EQ(fixture.posts, c.policy ? 1 : 2);
    EXPECT_EQ(Count(fixture.Errors(), "Circuit breaker open for"), c.policy ? 1u : 0u);
  }
}

// An attempt that throws after its target let it through (here: the POST) gives back what it
// took: the request in flight and the breaker's probe. The next attempt goes, instead of the
// target being deferred from then on.
TEST(Deliveries, AttemptThatThrowsLeavesTheTargetOpenToTheNextAttempt) {
  struct Case {
    const char* name;
    ProtectionSettings protection;
    bool opened_first;  // a failed attempt opens the breaker and its cool-off passes first
    size_t probe_failed_lines;
  } cases[] = {
      {"the only request in flight", {std::nullopt, std::nullopt, 1}, false, 0},
      // The breaker stays half-open and the next attempt is its probe.
      {"the half-open breaker's probe",
       {CircuitBreakerSettings{1, std::chrono::seconds(60)}, std::nullopt, 0},
       true,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target target = MakeTarget({"alta"});
    target.Protection = c.protection;
    Fixture fixture({target});
    const std::unique_ptr<TakenJob> job = fixture.deliveries.Take(DeliveryOf(kEndpoint));
    if (c.opened_first) {
      ASSERT_EQ(job->Attempt(1, false).kind, JobOutcome::Kind::kFailed);
      fixture.env.Advance(std::chrono::seconds(60));
    }
    fixture.throw_next = true;
    EXPECT_THROW(job->Attempt(1, false), std::runtime_error);
    fixture.throw_next = false;
    const int posts = fixture.posts;
    EXPECT_EQ(job->Attempt(1, false).kind, JobOutcome::Kind::kFailed);
    EXPECT_EQ(fixture.posts, posts + 1);
    EXPECT_EQ(Count(fixture.Errors(), "Circuit breaker open for " + std::string(kEndpoint) +
                                          ": the probe failed; no request for 60s"),
              c.probe_failed_lines);
  }
}

// A job that does not decode has no lane and no schedule of its own; its attempt drops it.
TEST(Deliveries, JobThatDoesNotDecodeIsDropped) {
  Fixture fixture({MakeTarget({"alta"})});
  Delivery delivery;
  delivery.body = "{not json";
  const std::unique_ptr<TakenJob> job = fixture.deliveries.Take(delivery);
  EXPECT_EQ(job->Lane(), "");
  EXPECT_EQ(job->RetryWaits(), nullptr);
  EXPECT_EQ(job->Attempt(1, true).kind, JobOutcome::Kind::kDropped);
  EXPECT_EQ(fixture.posts, 0);
  EXPECT_EQ(Count(fixture.Errors(), "Failed to unmarshal json: "), 1u);
}

}  // namespace
}  // namespace whk
