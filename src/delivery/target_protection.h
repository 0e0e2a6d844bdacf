// TargetProtection: what keeps one target's endpoint (and the sender) from being flooded: a
// circuit breaker, a request rate (token bucket) and a limit on requests in flight. Every
// setting is opt-in; a target without any has no TargetProtection at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "config/target_settings.h"

namespace whk {

// The breaker's states, as the metrics gauge shows them.
enum class BreakerState { kClosed = 0, kOpen = 1, kHalfOpen = 2 };

// Thread-safe; times are the caller's steady clock (a test's fake clock works).
//
// Breaker: closed, it counts failed attempts in a row; at `Failures` it opens for `CoolOff`,
// during which no request is let through. Once the cool-off has passed, one request goes
// through as a probe (half-open): its success closes the breaker, its failure opens it for
// another cool-off. Until the breaker has seen a success, requests in flight plus failures in
// a row never exceed `Failures`, so at most `Failures` requests plus one probe per cool-off
// reach an endpoint that never answers well; after a success the count starts again, and the
// requests already in flight when an endpoint dies (at most the workers) may add to it.
// Rate: a token bucket of `Burst` tokens refilled at `PerSecond`; each request takes one.
// In flight: at most `MaxInFlight` requests at once.
// A request that is not let through is deferred (it spends no attempt); Admit says for how
// long.
class TargetProtection {
 public:
  using Clock = std::chrono::steady_clock;

  // Text of the target in log lines (no password).
  TargetProtection(ProtectionSettings settings, std::string label);

  // A breaker change, as its log line: an error line when it opened, else an information line.
  // Each change is reported once.
  struct Change {
    bool error = false;
    std::string text;
  };

  struct Admission {
    bool admitted = false;
    std::chrono::milliseconds defer_for{0};  // when not admitted
    // Not admitted for a moment (no token yet, no place in flight, the probe still out), as
    // opposed to an open breaker's cool-off.
    bool moment = false;
    bool probe = false;            // the half-open breaker's one request
    std::optional<Change> change;  // the breaker turned half-open for this probe
  };

  // Decides whether a request may go now; an admitted one must be followed by Finish (or be
  // held by a Permit, which finishes it on every path).
  Admission Admit(Clock::time_point now) EXCLUDES(mu_);

  // What became of an admitted request; returns the breaker's change, if any.
  std::optional<Change> Finish(const Admission& admission, bool failed, Clock::time_point now)
      EXCLUDES(mu_);

  // Holds an admitted request until it is finished, so that an exception between Admit and
  // Finish cannot keep its place in flight or the breaker's probe for ever (which would defer
  // the target's jobs from then on). A permit destroyed unfinished gives both back and counts
  // the request neither as failed nor as succeeded: it ended on this side (announcing it,
  // building it, memory) and may not even have been sent, so it says nothing about the
  // endpoint. Opening the breaker for it would report failures the endpoint never gave, and a
  // success would close a breaker on nothing; a half-open breaker stays half-open and its next
  // request is the probe. A rate token taken stays spent, as the request may have gone.
  class Permit {
   public:
    // Holds `admission` when it was admitted; otherwise holds nothing.
    Permit(TargetProtection& protection, Admission admission);
    ~Permit();
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

    const Admission& admission() const { return admission_; }
    // TargetProtection::Finish for the held request; none when nothing is held (any more).
    std::optional<Change> Finish(bool failed, Clock::time_point now);

   private:
    TargetProtection* protection_;  // null when nothing is held
    const Admission admission_;
  };

  BreakerState state() const EXCLUDES(mu_);
  bool has_breaker() const { return settings_.Breaker.has_value(); }

 private:
  // Gives back what an admitted request held, telling nothing about its outcome.
  void Abandon(const Admission& admission) EXCLUDES(mu_);
  std::optional<std::chrono::milliseconds> BreakerWait(Clock::time_point now) REQUIRES(mu_);
  std::optional<std::chrono::milliseconds> RateWait(Clock::time_point now) REQUIRES(mu_);
  // The configured cool-off, at most kMaxDeferral.
  std::chrono::milliseconds CoolOff() const;
  std::string Opened(std::string_view why) const;

  const ProtectionSettings settings_;
  const std::string label_;
  mutable Mutex mu_;
  BreakerState state_ GUARDED_BY(mu_) = BreakerState::kClosed;
  int failures_ GUARDED_BY(mu_) = 0;     // in a row
  bool proven_ GUARDED_BY(mu_) = false;  // a success was seen since the last opening
  Clock::time_point open_until_ GUARDED_BY(mu_);
  bool probe_out_ GUARDED_BY(mu_) = false;
  int in_flight_ GUARDED_BY(mu_) = 0;
  double tokens_ GUARDED_BY(mu_) = 0;
  std::optional<Clock::time_point> refilled_at_ GUARDED_BY(mu_);
};

// The smallest deferral: a job whose target has no room right now tries again after this
// (rounded up by the consumer to its shortest delay queue).
inline constexpr std::chrono::milliseconds kMinDeferral = std::chrono::seconds(1);
// The longest: no wait TargetProtection computes (the rest of a cool-off, the next token)
// exceeds a day, whatever settings it was built with.
inline constexpr std::chrono::milliseconds kMaxDeferral = std::chrono::hours(24);

// The pause a Retry-After field asks for, at `now` (Unix seconds): a number of seconds, or an
// HTTP date (IMF-fixdate, RFC 850 or asctime form) in the past (zero) or future; none for any
// other text. Not capped.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value, int64_t now);

}  // namespace whk
