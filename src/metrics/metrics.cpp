/*
 * Keeps the plugin's counts in memory and renders them on request as metric families with HELP and
 * TYPE lines. Event counts live in a map under events_mu_; the numbers of a target are atomics in
 * its TargetSeries, which is found or added under targets_mu_ and then updated without that lock.
 * Targets, and the event types of an operation, are bounded, and what comes past the bound is
 * counted under one shared label. With kept_ false the recording methods here and Render return at
 * once.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

namespace whk {
namespace {

constexpr std::string_view kOtherLabel = "_other";

// The position is the contract: AttemptFinished indexes attempts_ by the outcome's numeric value
// and Render labels attempts_[i] with entry i, so the order must follow AttemptOutcome.
constexpr std::array<std::string_view, 4> kOutcomeNames = {"delivered", "unexpected_code",
                                                           "transport_error", "invalid_endpoint"};

// The shortest text that reads back as the same value.
std::string FormatDouble(double value) {
  // The shortest form of a double takes at most 24 characters, so the buffer is ample. to_chars
  // writes no terminating zero, hence the string is built from the range.
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : "NaN";
}

// Written once per family, ahead of its samples. The help text goes out unescaped, so it must not
// contain a line break or a backslash.
void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

// Works character by character on the input, so the backslashes it adds are not escaped again: a"b
// becomes a\"b. A raw quote or line feed would end the label value or the sample line early.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

Metrics::Metrics() : other_target_(std::make_unique<TargetSeries>(std::string(kOtherLabel))) {}
Metrics::Metrics(NoneTag)
    : kept_(false), other_target_(std::make_unique<TargetSeries>(std::string(kOtherLabel))) {}
Metrics::~Metrics() = default;

std::shared_ptr<Metrics> Metrics::None() {
  // The pointer is allocated and never deleted, so the shared object also stays valid for tasks
  // that still run while static objects are destroyed at exit.
  static const auto* const none = new std::shared_ptr<Metrics>(new Metrics(NoneTag{}));
  return *none;
}

void Metrics::EventReceived(std::string_view operation, std::string_view type) {
  if (!kept_) return;
  MutexLock lock(events_mu_);
  auto op = events_.find(operation);
  if (op == events_.end())
    op = events_.emplace(std::string(operation), decltype(op->second)()).first;
  auto& types = op->second;
  // A type already in the map goes on counting under its own name even when the map is full.
  if (auto it = types.find(type); it != types.end()) {
    ++it->second;
  } else if (types.size() < kMaxEventTypes) {
    types.emplace(std::string(type), 1);
  } else {
    // The shared entry comes on top of the limit, so an operation holds at most kMaxEventTypes + 1
    // types. From then on the size test keeps sending new types here.
    ++types[std::string(kOtherLabel)];
  }
}

// The caller holds targets_mu_. The limit is tested before the key, so a key that may exist has to
// be looked up first. Past the limit the shared series is returned and the key is not stored, so
// KnownTarget still does not find it. The map owns each series through a pointer, which keeps the
// returned reference valid as further targets are added.
Metrics::TargetSeries& Metrics::AddTargetLocked(std::string key, std::string label) {
  if (targets_.size() >= kMaxTargets) return *other_target_;
  auto series = std::make_unique<TargetSeries>(std::move(label));
  return *targets_.emplace(std::move(key), std::move(series)).first->second;
}

void Metrics::AttemptFinished(TargetSeries& target, AttemptOutcome outcome, double seconds,
                              double unix_time) {
  if (!kept_) return;
  target.attempts_[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  size_t bucket = 0;
  // The bounds are inclusive: a duration equal to a bound stays in that bucket. One above the last
  // bound leaves the index at size(), the extra slot that Render prints as +Inf. Each attempt is
  // added to one slot only; the summing up happens in Render.
  while (bucket < kAttemptDurationBuckets.size() && seconds > kAttemptDurationBuckets[bucket]) {
    ++bucket;
  }
  target.buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  target.duration_sum_.fetch_add(seconds, std::memory_order_relaxed);
  target.duration_count_.fetch_add(1, std::memory_order_relaxed);
  if (outcome == AttemptOutcome::kDelivered) {
    target.last_success_.store(unix_time, std::memory_order_relaxed);
  }
}

void Metrics::BreakerState(TargetSeries& target, int state) {
  if (!kept_) return;
  // Swapping in one step yields the previous state even with concurrent callers, so only a change
  // into 1 counts as an opening: the reports 0, 1, 1, 2, 1 give two.
  const int before = target.breaker_state_.exchange(state, std::memory_order_relaxed);
  if (state == 1 && before != 1) target.breaker_opens_.fetch_add(1, std::memory_order_relaxed);
}

// Null means either an unknown key or that nothing is kept. The pointer is used after the lock is
// released, which works because the series lives on the heap and nothing here erases it.
Metrics::TargetSeries* Metrics::KnownTarget(std::string_view key) {
  if (!kept_) return nullptr;
  MutexLock lock(targets_mu_);
  const auto it = targets_.find(key);
  return it == targets_.end() ? nullptr : it->second.get();
}

void Metrics::OrderedWaiting(TargetSeries& target, int64_t jobs) {
  if (!kept_) return;
  target.ordered_waiting_.store(jobs, std::memory_order_relaxed);
}

void Metrics::OrderedHead(TargetSeries& target, double since_unix) {
  if (!kept_) return;
  // -1 marks a queue length not yet reported, and Render leaves such a target out of the ordered
  // families. The exchange lifts only that mark to 0, so the target shows up once it holds a head
  // job, while a reported length such as 5 is kept.
  int64_t unknown = -1;
  target.ordered_waiting_.compare_exchange_strong(unknown, 0, std::memory_order_relaxed);
  target.ordered_head_since_.store(since_unix, std::memory_order_relaxed);
}

std::string Metrics::Render() const {
  if (!kept_) return std::string();
  std::string out;
  const auto counter = [&](std::string_view name, std::string_view help, uint64_t value) {
    Header(out, name, "counter", help);
    out += name;
    out += ' ' + std::to_string(value) + '\n';
  };

  Header(out, "webhooks_events_received_total", "counter",
         "Event operations received from the host, by operation and event type.");
  {
    MutexLock lock(events_mu_);
    for (const auto& [operation, types] : events_) {
      for (const auto& [type, count] : types) {
        out += "webhooks_events_received_total{operation=\"" + EscapeLabelValue(operation) +
               "\",type=\"" + EscapeLabelValue(type) + "\"} " + std::to_string(count) + '\n';
      }
    }
  }
  counter("webhooks_jobs_published_total", "Jobs put on the queue.",
          published_.load(std::memory_order_relaxed));
  counter("webhooks_publish_failures_total", "Jobs that could not be put on the queue.",
          publish_failures_.load(std::memory_order_relaxed));
  counter("webhooks_jobs_discarded_total",
          "Jobs dropped without delivery: every attempt failed, or the job could not be read.",
          discarded_.load(std::memory_order_relaxed));
  Header(out, "webhooks_jobs_in_flight", "gauge",
         "Jobs taken from the queue and not yet acknowledged.");
  out += "webhooks_jobs_in_flight " + std::to_string(in_flight_.load(std::memory_order_relaxed)) +
         '\n';

  // Only the pointers are collected under the lock; the long formatting below runs without it and
  // does not hold up threads that look up or add targets.
  std::vector<const TargetSeries*> series;
  {
    MutexLock lock(targets_mu_);
    for (const auto& [key, target] : targets_) series.push_back(target.get());
  }
  // The shared series is not in the map, and it is listed only once an attempt has been recorded
  // in it.
  if (other_target_->duration_count_.load(std::memory_order_relaxed) > 0) {
    series.push_back(other_target_.get());
  }

  Header(out, "webhooks_delivery_attempts_total", "counter",
         "Delivery attempts by target (endpoint without credentials) and outcome.");
  for (const TargetSeries* target : series) {
    const std::string label = EscapeLabelValue(target->label());
    for (size_t i = 0; i < kOutcomeNames.size(); ++i) {
      out += "webhooks_delivery_attempts_total{target=\"" + label + "\",outcome=\"";
      out += kOutcomeNames[i];
      out += "\"} " + std::to_string(target->attempts_[i].load(std::memory_order_relaxed)) + '\n';
    }
  }
  Header(out, "webhooks_delivery_attempt_duration_seconds", "histogram",
         "Duration of delivery attempts, redirects included, by target.");
  for (const TargetSeries* target : series) {
    const std::string label = EscapeLabelValue(target->label());
    // The format wants each bucket to include the ones below it, so slots of 2, 1 and 0 are
    // printed as 2, 3 and 3. The loop runs one step past the bounds for the +Inf slot.
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= kAttemptDurationBuckets.size(); ++i) {
      cumulative += target->buckets_[i].load(std::memory_order_relaxed);
      const std::string le =
          i < kAttemptDurationBuckets.size() ? FormatDouble(kAttemptDurationBuckets[i]) : "+Inf";
      out += "webhooks_delivery_attempt_duration_seconds_bucket{target=\"" + label + "\",le=\"" +
             le + "\"} " + std::to_string(cumulative) + '\n';
    }
    out += "webhooks_delivery_attempt_duration_seconds_sum{target=\"" + label + "\"} " +
           FormatDouble(target->duration_sum_.load(std::memory_order_relaxed)) + '\n';
    out += "webhooks_delivery_attempt_duration_seconds_count{target=\"" + label + "\"} " +
           std::to_string(target->duration_count_.load(std::memory_order_relaxed)) + '\n';
  }
  Header(out, "webhooks_last_success_timestamp_seconds", "gauge",
         "Unix time of the last successful delivery to the target; 0 before the first.");
  for (const TargetSeries* target : series) {
    out += "webhooks_last_success_timestamp_seconds{target=\"" + EscapeLabelValue(target->label()) +
           "\"} " + FormatDouble(target->last_success_.load(std::memory_order_relaxed)) + '\n';
  }
  // A negative state keeps a target out. When none is left, both breaker families are omitted,
  // headers included.
  std::vector<const TargetSeries*> breakers;
  for (const TargetSeries* target : series) {
    if (target->breaker_state_.load(std::memory_order_relaxed) >= 0) breakers.push_back(target);
  }
  if (!breakers.empty()) {
    Header(out, "webhooks_circuit_breaker_state", "gauge",
           "State of the target's circuit breaker: 0 closed, 1 open, 2 half-open.");
    for (const TargetSeries* target : breakers) {
      out += "webhooks_circuit_breaker_state{target=\"" + EscapeLabelValue(target->label()) +
             "\"} " + std::to_string(target->breaker_state_.load(std::memory_order_relaxed)) + '\n';
    }
    Header(out, "webhooks_circuit_breaker_opens_total", "counter",
           "Times the target's circuit breaker opened.");
    for (const TargetSeries* target : breakers) {
      out += "webhooks_circuit_breaker_opens_total{target=\"" + EscapeLabelValue(target->label()) +
             "\"} " + std::to_string(target->breaker_opens_.load(std::memory_order_relaxed)) + '\n';
    }
  }
  std::vector<const TargetSeries*> ordered;
  for (const TargetSeries* target : series) {
    if (target->ordered_waiting_.load(std::memory_order_relaxed) >= 0) ordered.push_back(target);
  }
  if (!ordered.empty()) {
    Header(out, "webhooks_ordered_jobs_waiting", "gauge",
           "Jobs waiting in the ordered target's queue, the one in hand included (read at most "
           "once a second while the target has jobs).");
    for (const TargetSeries* target : ordered) {
      out += "webhooks_ordered_jobs_waiting{target=\"" + EscapeLabelValue(target->label()) +
             "\"} " + std::to_string(target->ordered_waiting_.load(std::memory_order_relaxed)) +
             '\n';
    }
    Header(out, "webhooks_ordered_head_age_seconds", "gauge",
           "How long this process has held the ordered target's head job; 0 when it holds none.");
    // Taken from the system clock because the stored start is Unix time; one reading serves all
    // targets.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (const TargetSeries* target : ordered) {
      const double since = target->ordered_head_since_.load(std::memory_order_relaxed);
      // A start of 0 means no job is held and prints 0. The max covers a clock set back meanwhile:
      // a start of 1000 with now at 990 gives 0, not -10.
      out += "webhooks_ordered_head_age_seconds{target=\"" + EscapeLabelValue(target->label()) +
             "\"} " + FormatDouble(since > 0 ? std::max(0.0, now - since) : 0.0) + '\n';
    }
  }
  return out;
}

}  // namespace whk
