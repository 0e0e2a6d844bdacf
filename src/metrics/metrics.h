// Metrics: the plugin's counters, gauges and histograms, rendered in the Prometheus text
// format. Kept only when `metrics.listen` is configured; otherwise every component records
// into Metrics::None(), which keeps nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace whk {

// How one delivery attempt ended.
enum class AttemptOutcome { kDelivered, kUnexpectedCode, kTransportError, kInvalidEndpoint };

// Upper bounds (seconds) of the attempt duration histogram's buckets, +Inf aside.
inline constexpr std::array<double, 12> kAttemptDurationBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15};

// Distinct event types kept per operation; later new types count under type "_other".
inline constexpr size_t kMaxEventTypes = 1024;
// Distinct targets kept; later new endpoints count under target "_other".
inline constexpr size_t kMaxTargets = 1024;

// Thread-safe: every update is lock-free (atomics) or takes one mutex briefly; updates of a
// known event type or target allocate nothing. Render reads a consistent-enough snapshot
// (each value on its own; scrapes are never exact across series).
class Metrics {
 public:
  // The series of one target (its label is the endpoint without credentials). Stable for the
  // life of the Metrics.
  class TargetSeries;

  Metrics();
  ~Metrics();

  // The metrics of a plugin that serves none: every record is ignored, Render is empty. Shared
  // and never destroyed.
  static std::shared_ptr<Metrics> None();
  // `metrics` itself, or None() for null.
  static std::shared_ptr<Metrics> OrNone(std::shared_ptr<Metrics> metrics) {
    return metrics ? std::move(metrics) : None();
  }
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void EventReceived(std::string_view operation, std::string_view type);
  void JobPublished() {
    if (kept_) published_.fetch_add(1, std::memory_order_relaxed);
  }
  void PublishFailed() {
    if (kept_) publish_failures_.fetch_add(1, std::memory_order_relaxed);
  }
  void JobDiscarded() {
    if (kept_) discarded_.fetch_add(1, std::memory_order_relaxed);
  }
  void JobStarted() {
    if (kept_) in_flight_.fetch_add(1, std::memory_order_relaxed);
  }
  void JobFinished() {
    if (kept_) in_flight_.fetch_sub(1, std::memory_order_relaxed);
  }

  // The series registered under `key` (the raw endpoint), registering it with `label` on
  // first use; `label` is called only then.
  template <typename LabelFn>
  TargetSeries& Target(std::string_view key, LabelFn&& label) {
    if (!kept_) return *other_target_;
    MutexLock lock(targets_mu_);
    if (auto it = targets_.find(key); it != targets_.end()) return *it->second;
    return AddTargetLocked(std::string(key), label());
  }

  // The series registered under `key`, or null: for callers that only add to known targets.
  TargetSeries* KnownTarget(std::string_view key);

  // An ordered target (shown from its first record on): the jobs waiting in its queue, the one
  // in hand included, and since when (Unix seconds) this process holds its head job; 0 when it
  // holds none. The head's age is rendered as of the scrape.
  void OrderedWaiting(TargetSeries& target, int64_t jobs);
  void OrderedHead(TargetSeries& target, double since_unix);

  // One attempt: its outcome, its duration, and (when delivered) the Unix time it ended.
  void AttemptFinished(TargetSeries& target, AttemptOutcome outcome, double seconds,
                       double unix_time);

  // A target's circuit breaker: its state now (0 closed, 1 open, 2 half-open), counting each
  // opening. Only targets with a breaker show these series.
  void BreakerState(TargetSeries& target, int state);

  // The text exposition of every series.
  std::string Render() const;

 private:
  struct NoneTag {};
  explicit Metrics(NoneTag);
  TargetSeries& AddTargetLocked(std::string key, std::string label) REQUIRES(targets_mu_);

  const bool kept_ = true;

  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> publish_failures_{0};
  std::atomic<uint64_t> discarded_{0};
  std::atomic<int64_t> in_flight_{0};

  mutable Mutex events_mu_;
  // operation -> event type -> count.
  std::map<std::string, std::map<std::string, uint64_t, std::less<>>, std::less<>> events_
      GUARDED_BY(events_mu_);

  mutable Mutex targets_mu_;
  // raw endpoint -> series (the series themselves are atomics).
  std::map<std::string, std::unique_ptr<TargetSeries>, std::less<>> targets_
      GUARDED_BY(targets_mu_);
  std::unique_ptr<TargetSeries> other_target_;
};

class Metrics::TargetSeries {
 public:
  explicit TargetSeries(std::string label) : label_(std::move(label)) {}
  const std::string& label() const { return label_; }

 private:
  friend class Metrics;
  const std::string label_;
  std::array<std::atomic<uint64_t>, 4> attempts_{};  // by AttemptOutcome
  std::array<std::atomic<uint64_t>, kAttemptDurationBuckets.size() + 1> buckets_{};
  std::atomic<uint64_t> duration_count_{0};
  std::atomic<double> duration_sum_{0};
  std::atomic<double> last_success_{0};  // Unix seconds; 0 before the first success
  std::atomic<int> breaker_state_{-1};   // -1: the target has no breaker
  std::atomic<uint64_t> breaker_opens_{0};
  std::atomic<int64_t> ordered_waiting_{-1};  // -1: not an ordered target
  std::atomic<double> ordered_head_since_{0};
};

// Escapes a label value for the text format: backslash, double quote and line feed.
std::string EscapeLabelValue(std::string_view value);

}  // namespace whk
