/*
 * Checks which jobs an event turns into, using a broker that records publishes in memory and can
 * be told to fail one of them. Most tests build a Fixture from a list of targets, post an event
 * made by Event, and compare the recorded endpoints or the exact JSON. The queue test builds its
 * WebHook by hand, because it needs delivery settings that Fixture leaves at their defaults.
 */
#include "webhooks/webhook.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "delivery/message.h"
#include "jobqueue/queue_names.h"

namespace whk {
namespace {

// Records every publish; fails the publish numbered `fail_at` (1-based) when set.
class RecordingBroker : public MessageBroker {
 public:
  // With the default of 0 no publish fails, since calls_ is raised to 1 before the first
  // comparison.
  explicit RecordingBroker(int fail_at = 0) : fail_at_(fail_at) {}

  Error SendMessage(std::string_view name, std::string_view body) override {
    MutexLock lock(mutex_);
    // Counts failed attempts as well, whereas published holds just the successful ones.
    ++calls_;
    if (calls_ == fail_at_) return Error::New("Failed to dial rabbitmq: connection refused");
    published.emplace_back(std::string(name), std::string(body));
    return Error();
  }
  Error SendJobWithin(std::string_view name, std::string_view queue, std::string_view body,
                      std::chrono::steady_clock::time_point deadline) override {
    {
      // The inner scope frees the mutex before the call below, because SendMessage locks the same
      // one. The queue is noted before the outcome is known, so a failing publish leaves its queue
      // name here too.
      MutexLock lock(mutex_);
      queues.emplace_back(queue);
    }
    return SendMessageWithin(name, body, deadline);
  }
  // These tests consume nothing, so reaching this ends the process at once.
  [[noreturn]] void ReceiveJobs(JobHandler&) override { std::abort(); }

  // Pairs of name and body; the name is the event's ID. Tests read this without the lock, after
  // the posting call has returned.
  std::vector<std::pair<std::string, std::string>> published;
  std::vector<std::string> queues;  // of every call, in order

 private:
  Mutex mutex_;
  int fail_at_;
  int calls_ = 0;
};

// Headers are left unset, which the encoded job shows as null.
Target MakeTarget(std::string endpoint, std::vector<std::string> events) {
  Target target;
  target.Endpoint = std::move(endpoint);
  target.ExpectCode = 200;
  target.Events = std::move(events);
  return target;
}

EventPluginArgs Event(std::string type, std::string body = "abc", std::string id = "17") {
  return EventPluginArgs{"proc", std::move(type), std::move(body), std::move(id)};
}

// The broker must be declared before the webhook: members are initialized in declaration order,
// and the webhook's initializer copies the broker pointer.
struct Fixture {
  explicit Fixture(std::vector<Target> targets, int fail_at = 0)
      : broker(std::make_shared<RecordingBroker>(fail_at)),
        webhook(std::make_shared<FrameworkLogger>(STDERR_FILENO),
                Config{std::move(targets), {}, {}, std::nullopt}, broker) {}
  // Lists endpoints in publish order. A job that does not decode fails the test and is left out,
  // so the remaining ones are still compared.
  std::vector<std::string> Endpoints() const {
    std::vector<std::string> endpoints;
    for (const auto& [name, body] : broker->published) {
      Result<Message> message = DecodeMessage(body);
      EXPECT_TRUE(message.ok()) << message.error().text();
      if (message.ok()) endpoints.push_back(message->Endpoint);
    }
    return endpoints;
  }
  std::shared_ptr<RecordingBroker> broker;
  WebHook webhook;
};

// A job for an endpoint with an ordered queue goes there, whichever of the endpoint's targets
// made it; every other job to the job queue.
TEST(WebHook, JobsOfOrderedEndpointsGoToTheirOwnQueue) {
  Config config;
  config.Targets = {MakeTarget("http://plain", {"alta"}), MakeTarget("http://ordered", {"alta"}),
                    MakeTarget("http://ordered", {"alta"})};
  // Just one of the two targets sharing this endpoint is marked, yet both jobs are expected in the
  // ordered queue, because the queue is chosen by endpoint and not by target.
  config.Targets[1].Ordered = true;
  config.Delivery.OrderedQueues = {OrderedQueueName("http://ordered")};
  auto broker = std::make_shared<RecordingBroker>();
  WebHook webhook(std::make_shared<FrameworkLogger>(STDERR_FILENO), config, broker);
  ASSERT_TRUE(webhook.PostEventoMySql(Event("alta")).ok());
  EXPECT_EQ(broker->queues, (std::vector<std::string>{std::string(kJobQueueName),
                                                      OrderedQueueName("http://ordered"),
                                                      OrderedQueueName("http://ordered")}));
}

TEST(WebHook, PostEventoMySqlPublishesOneJobPerExactlyMatchingTarget) {
  // The targets cover a type shared by two targets, a type listed twice in one target, and an
  // empty type, which matches an event whose type is empty too.
  const std::vector<Target> targets = {
      MakeTarget("http://first", {"alta", "baja"}),
      MakeTarget("http://second", {"baja"}),
      MakeTarget("http://twice", {"alta", "alta"}),
      MakeTarget("http://empty", {""}),
  };
  struct Case {
    std::string type;
    std::vector<std::string> endpoints;
  } cases[] = {
      {"baja", {"http://first", "http://second"}},
      {"alta", {"http://first", "http://twice"}},
      {"Baja", {}},
      {"baja ", {}},
      {"", {"http://empty"}},
      {"otro", {}},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps jobs of earlier cases out of the comparison.
    Fixture fixture(targets);
    Result<std::string> reply = fixture.webhook.PostEventoMySql(Event(c.type));
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(*reply, "");
    EXPECT_EQ(fixture.Endpoints(), c.endpoints) << "type '" << c.type << "'";
  }
}

TEST(WebHook, JobCarriesTargetAndEventFields) {
  Target target = MakeTarget("http://x/<&>", {"alta"});
  target.Headers = HeaderMap{{"B", "2"}, {"A", "1"}};
  Fixture fixture({target});
  ASSERT_TRUE(fixture.webhook.PostEventoMySql(Event("alta", "abc", "17")).ok());
  ASSERT_EQ(fixture.broker->published.size(), 1u);
  EXPECT_EQ(fixture.broker->published[0].first, "17");
  EXPECT_EQ(fixture.broker->published[0].second,
            R"({"endpoint":"http://x/\u003c\u0026\u003e","headers":{"A":"1","B":"2"},)"
            R"("expectcode":200,"body":"YWJj","idevento":"17"})");
}

TEST(WebHook, EmptyEventBodyIsWrittenAsNull) {
  Fixture fixture({MakeTarget("e", {"alta"})});
  ASSERT_TRUE(fixture.webhook.PostEventoMySql(Event("alta", "", "9")).ok());
  ASSERT_EQ(fixture.broker->published.size(), 1u);
  // Two nulls with different causes: the target has no headers, and the event body is empty.
  EXPECT_EQ(fixture.broker->published[0].second,
            R"({"endpoint":"e","headers":null,"expectcode":200,"body":null,"idevento":"9"})");
}

TEST(WebHook, PublishFailureStopsTheWalkAndWrapsTheCause) {
  // The second publish fails, so the run covers a target before the failure, the failing one and
  // one after it.
  Fixture fixture({MakeTarget("http://first", {"baja"}), MakeTarget("http://second", {"baja"}),
                   MakeTarget("http://third", {"baja"})},
                  /*fail_at=*/2);
  Result<std::string> reply = fixture.webhook.PostEventoMySql(Event("baja"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().text(),
            "Failed to send message: Failed to dial rabbitmq: connection refused");
  // The original error stays reachable behind the added prefix, so a caller can still inspect it.
  ASSERT_NE(reply.error().cause(), nullptr);
  EXPECT_EQ(reply.error().cause()->text(), "Failed to dial rabbitmq: connection refused");
  // The first target's job stays published; the third gets none.
  EXPECT_EQ(fixture.Endpoints(), std::vector<std::string>{"http://first"});
}

TEST(WebHook, OtherOperationsAcceptAnythingAndPublishNothing) {
  Fixture fixture({MakeTarget("e", {"alta"})});
  WebHook& w = fixture.webhook;
  // All five calls run while the list is being built, before the first check in the loop.
  for (Result<std::string> reply :
       {w.PreEventoMySql(Event("alta")), w.PreEventoActivex(Event("alta")),
        w.PostEventoActivex(Event("alta")), w.SetConfigMySQL(ConfigMYSQL{"u", "p", "h", "1", "n"}),
        w.SetConfigActivex("anything")}) {
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, "");
  }
  EXPECT_TRUE(fixture.broker->published.empty());
}

TEST(WebHook, NoTargetsPublishesNothing) {
  // With no targets the loop body never runs, and the call still succeeds.
  Fixture fixture({});
  Result<std::string> reply = fixture.webhook.PostEventoMySql(Event("alta"));
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(fixture.broker->published.empty());
}

}  // namespace
}  // namespace whk
