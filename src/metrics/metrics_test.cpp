/*
 * Checks the metrics through their rendered text: each test records a short known sequence, calls
 * Render and looks for exact lines in the result. Together the tests cover the counters, gauges
 * and histogram, the ordered-queue series, label escaping and concurrent updates. A last test
 * covers how a listen address is printed.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "metrics/listen_address.h"

namespace whk {
namespace {

// The appended line feed pins the end of the value, so an expected "x 1" doesn't match "x 10". The
// start isn't pinned: a longer line with the same ending would match as well.
bool Contains(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(MetricsTest, RendersEverySeriesAfterAKnownSequence) {
  Metrics metrics;
  metrics.EventReceived("PostEventoMySql", "alta");
  metrics.EventReceived("PostEventoMySql", "alta");
  metrics.EventReceived("PreEventoMySql", "baja");
  metrics.JobPublished();
  metrics.JobPublished();
  metrics.PublishFailed();
  metrics.JobDiscarded();
  // No JobFinished follows, so the in-flight gauge stays at 1.
  metrics.JobStarted();
  // The key carries credentials and the label doesn't; the last expectation of this test relies on
  // the difference.
  auto& target = metrics.Target("http://u:p@h/x", [] { return std::string("http://h/x"); });
  metrics.AttemptFinished(target, AttemptOutcome::kUnexpectedCode, 0.02, 0);
  metrics.AttemptFinished(target, AttemptOutcome::kDelivered, 0.2, 1700000000.5);
  // A failure after the success must leave the last success timestamp at 1700000000.5.
  metrics.AttemptFinished(target, AttemptOutcome::kTransportError, 20, 0);

  const std::string text = metrics.Render();
  const std::vector<std::string> lines = {
      "# TYPE webhooks_events_received_total counter",
      R"(webhooks_events_received_total{operation="PostEventoMySql",type="alta"} 2)",
      R"(webhooks_events_received_total{operation="PreEventoMySql",type="baja"} 1)",
      "webhooks_jobs_published_total 2",
      "webhooks_publish_failures_total 1",
      "webhooks_jobs_discarded_total 1",
      "# TYPE webhooks_jobs_in_flight gauge",
      "webhooks_jobs_in_flight 1",
      R"(webhooks_delivery_attempts_total{target="http://h/x",outcome="delivered"} 1)",
      R"(webhooks_delivery_attempts_total{target="http://h/x",outcome="unexpected_code"} 1)",
      R"(webhooks_delivery_attempts_total{target="http://h/x",outcome="transport_error"} 1)",
      R"(webhooks_delivery_attempts_total{target="http://h/x",outcome="invalid_endpoint"} 0)",
      "# TYPE webhooks_delivery_attempt_duration_seconds histogram",
      R"(webhooks_delivery_attempt_duration_seconds_bucket{target="http://h/x",le="0.01"} 0)",
      R"(webhooks_delivery_attempt_duration_seconds_bucket{target="http://h/x",le="0.025"} 1)",
      R"(webhooks_delivery_attempt_duration_seconds_bucket{target="http://h/x",le="0.25"} 2)",
      R"(webhooks_delivery_attempt_duration_seconds_bucket{target="http://h/x",le="15"} 2)",
      R"(webhooks_delivery_attempt_duration_seconds_bucket{target="http://h/x",le="+Inf"} 3)",
      R"(webhooks_delivery_attempt_duration_seconds_count{target="http://h/x"} 3)",
      R"(webhooks_last_success_timestamp_seconds{target="http://h/x"} 1700000000.5)",
  };
  for (const std::string& line : lines) EXPECT_TRUE(Contains(text, line)) << line << "\n" << text;
  EXPECT_EQ(text.find("u:p@"), std::string::npos);
}

// Only ordered targets show the ordered series; the head's age counts from when it was taken
// to the scrape, and is 0 once the head is placed.
TEST(MetricsTest, OrderedTargetsShowTheirQueueAndTheirHeadsAge) {
  Metrics metrics;
  auto& ordered = metrics.Target("http://o/", [] { return std::string("http://o/"); });
  metrics.Target("http://plain/", [] { return std::string("http://plain/"); });
  EXPECT_EQ(metrics.KnownTarget("http://o/"), &ordered);
  EXPECT_EQ(metrics.KnownTarget("http://unknown/"), nullptr);
  // Recording "no head" is enough to make the target an ordered one: its waiting count moves from
  // the initial -1, which hides the series, to 0.
  metrics.OrderedHead(ordered, 0);
  EXPECT_TRUE(Contains(metrics.Render(), R"(webhooks_ordered_jobs_waiting{target="http://o/"} 0)"));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A head taken 90 seconds ago. Render reads the clock itself, so the age is checked as a range,
  // from 90 up to 120, leaving room for a slow run.
  metrics.OrderedHead(ordered, now - 90);
  metrics.OrderedWaiting(ordered, 7);
  std::string text = metrics.Render();
  EXPECT_TRUE(Contains(text, R"(webhooks_ordered_jobs_waiting{target="http://o/"} 7)")) << text;
  const std::string age = R"(webhooks_ordered_head_age_seconds{target="http://o/"} )";
  const size_t at = text.find(age);
  ASSERT_NE(at, std::string::npos) << text;
  // The search text ends in the space before the value, so the number starts right after it, and
  // stod stops at the line feed.
  const double seconds = std::stod(text.substr(at + age.size()));
  EXPECT_GE(seconds, 90);
  EXPECT_LT(seconds, 120);
  // This target is registered but never had an ordered record, so the series must be absent rather
  // than 0.
  EXPECT_EQ(text.find(R"(webhooks_ordered_jobs_waiting{target="http://plain/"})"),
            std::string::npos);
  // A start time of 0 means no head is held; it must give age 0, not the seconds since 1970, even
  // though 7 jobs are still recorded as waiting.
  metrics.OrderedHead(ordered, 0);
  EXPECT_TRUE(Contains(metrics.Render(), age + "0"));
  // A plugin without metrics keeps nothing.
  Metrics& none = *Metrics::None();
  EXPECT_EQ(none.KnownTarget("http://o/"), nullptr);
}

// A raw line feed inside a label would split the sample in two, so it must come out as a backslash
// and an "n". In the raw string below, those escapes are literal characters of the expected text.
TEST(MetricsTest, EscapesLabelValues) {
  EXPECT_EQ(EscapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  Metrics metrics;
  metrics.EventReceived("PostEventoMySql", "x\"y\n");
  EXPECT_TRUE(
      Contains(metrics.Render(),
               R"(webhooks_events_received_total{operation="PostEventoMySql",type="x\"y\n"} 1)"));
}

// Four threads of 1000 rounds must give exactly 4000 in both counters. The event type isn't
// registered beforehand, so the threads also compete to create its entry.
TEST(MetricsTest, CountsFromManyThreadsWithoutLoss) {
  Metrics metrics;
  auto& target = metrics.Target("k", [] { return std::string("k"); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        metrics.EventReceived("PostEventoMySql", "alta");
        metrics.AttemptFinished(target, AttemptOutcome::kDelivered, 0.001, 1);
      }
    });
  }
  // Joining first makes all updates visible to Render, and keeps the locals captured by reference
  // alive while the threads use them.
  for (auto& thread : threads) thread.join();
  const std::string text = metrics.Render();
  EXPECT_TRUE(Contains(
      text, R"(webhooks_events_received_total{operation="PostEventoMySql",type="alta"} 4000)"));
  EXPECT_TRUE(
      Contains(text, R"(webhooks_delivery_attempts_total{target="k",outcome="delivered"} 4000)"));
}

// The brackets separate the port from the address's own colons; without them "::1:9100" would
// itself read as an IPv6 address.
TEST(ListenAddressTest, PrintsIpv6InBrackets) {
  EXPECT_EQ((ListenAddress{"::1", 9100}).Text(), "[::1]:9100");
  EXPECT_EQ((ListenAddress{"127.0.0.1", 9100}).Text(), "127.0.0.1:9100");
}

}  // namespace
}  // namespace whk
