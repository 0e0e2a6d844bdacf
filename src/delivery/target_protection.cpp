/*
 * Decides whether a request to one endpoint may go out now, and learns from its outcome. Admit
 * asks the breaker, then the in-flight limit, then the token bucket, and either counts the request
 * in or says how long to wait. An admitted request must end in one Finish or Abandon, or its slot
 * stays taken; Permit abandons in its destructor what was not finished. One mutex guards the
 * breaker state, tokens and counters, and BreakerWait and RateWait rely on Admit holding it.
 * ParseRetryAfter stands apart and shares none of this state.
 */
#include "delivery/target_protection.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>

namespace whk {
namespace {

// 60000 ms prints as "60s" and 1500 ms as "1500ms".
std::string DurationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + "s";
  return std::to_string(duration.count()) + "ms";
}

// A computed wait as a deferral: at least a millisecond, at most kMaxDeferral. The wait is
// clamped while it is still a double, so that one beyond any clock's range (the next token
// of a rate near zero, or of none) never reaches an integer conversion.
std::chrono::milliseconds Deferral(std::chrono::duration<double> wait) {
  constexpr double kLongest = std::chrono::duration<double>(kMaxDeferral).count();
  const double seconds = wait.count();
  // A NaN fails both comparisons and becomes the longest wait.
  const double clamped = seconds < kLongest ? (seconds > 0 ? seconds : 0) : kLongest;
  // Cutting to clock ticks first drops the tiny excess a double can carry, which rounding up would
  // turn into an extra millisecond.
  const auto exact = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(clamped));
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::ceil<std::chrono::milliseconds>(exact));
}

}  // namespace

TargetProtection::TargetProtection(ProtectionSettings settings, std::string label)
    : settings_(std::move(settings)), label_(std::move(label)) {
  // The bucket starts full, so the rate lets a first burst through without a wait.
  if (settings_.Rate) tokens_ = settings_.Rate->Burst;
}

BreakerState TargetProtection::state() const {
  MutexLock lock(mu_);
  return state_;
}

// Needs a configured breaker. The message and open_until_ both use this capped value, so they
// agree.
std::chrono::milliseconds TargetProtection::CoolOff() const {
  return std::min(settings_.Breaker->CoolOff, kMaxDeferral);
}

std::string TargetProtection::Opened(std::string_view why) const {
  return "Circuit breaker open for " + label_ + ": " + std::string(why) + "; no request for " +
         DurationText(CoolOff());
}

// Only reads the state. Admit makes the move to half-open, so a request then stopped by another
// limit does not use up the probe.
std::optional<std::chrono::milliseconds> TargetProtection::BreakerWait(Clock::time_point now) {
  if (!settings_.Breaker) return std::nullopt;
  switch (state_) {
    case BreakerState::kOpen:
      if (now < open_until_) return Deferral(open_until_ - now);
      return std::nullopt;  // the cool-off is over: this request may be the probe
    case BreakerState::kHalfOpen:
      if (probe_out_) return kMinDeferral;
      return std::nullopt;
    // With Failures at 5, two failures and three requests in flight already make 5, so another
    // request waits.
    case BreakerState::kClosed:
      // Until the endpoint has answered well once, the requests in flight could all fail:
      // together with the failures so far they stay within the count that opens the breaker.
      if (!proven_ && failures_ + in_flight_ >= settings_.Breaker->Failures) return kMinDeferral;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> TargetProtection::RateWait(Clock::time_point now) {
  if (!settings_.Rate) return std::nullopt;
  const RateLimitSettings& rate = *settings_.Rate;
  if (refilled_at_) {
    const double elapsed = std::chrono::duration<double>(now - *refilled_at_).count();
    if (elapsed > 0) tokens_ = std::min<double>(rate.Burst, tokens_ + elapsed * rate.PerSecond);
  }
  refilled_at_ = now;
  if (tokens_ >= 1) return std::nullopt;
  // With 0.25 tokens and 2 per second, the missing 0.75 takes 375 ms.
  return Deferral(std::chrono::duration<double>((1 - tokens_) / rate.PerSecond));
}

// Nothing is counted until all checks pass, so a deferred request takes neither a slot nor a
// token.
TargetProtection::Admission TargetProtection::Admit(Clock::time_point now) {
  MutexLock lock(mu_);
  Admission admission;
  if (const auto wait = BreakerWait(now)) {
    admission.defer_for = *wait;
    admission.moment = state_ != BreakerState::kOpen;
    return admission;
  }
  // A limit of 0 means no limit.
  if (settings_.MaxInFlight > 0 && in_flight_ >= settings_.MaxInFlight) {
    admission.defer_for = kMinDeferral;
    admission.moment = true;
    return admission;
  }
  if (const auto wait = RateWait(now)) {
    admission.defer_for = *wait;
    admission.moment = true;
    return admission;
  }
  admission.admitted = true;
  ++in_flight_;
  if (settings_.Rate) tokens_ -= 1;
  // Passing BreakerWait in another state than closed means that no probe is out, so this request
  // becomes the probe. One that replaces an abandoned probe finds the state half-open already and
  // reports no change.
  if (settings_.Breaker && state_ != BreakerState::kClosed) {
    admission.probe = true;
    probe_out_ = true;
    if (state_ == BreakerState::kOpen) {
      state_ = BreakerState::kHalfOpen;
      admission.change = Change{false, "Circuit breaker half-open for " + label_ +
                                           ": one request goes through"
                                           " as a probe"};
    }
  }
  return admission;
}

std::optional<TargetProtection::Change> TargetProtection::Finish(const Admission& admission,
                                                                 bool failed,
                                                                 Clock::time_point now) {
  MutexLock lock(mu_);
  --in_flight_;
  if (admission.probe) probe_out_ = false;
  if (!settings_.Breaker) return std::nullopt;
  // Any success closes the breaker, even that of a request sent before it opened.
  if (!failed) {
    failures_ = 0;
    proven_ = true;
    if (state_ == BreakerState::kClosed) return std::nullopt;
    state_ = BreakerState::kClosed;
    return Change{false, "Circuit breaker closed for " + label_ + ": requests flow again"};
  }
  // A single failed probe starts a new cool-off, whatever Failures is.
  if (admission.probe) {
    state_ = BreakerState::kOpen;
    open_until_ = now + CoolOff();
    proven_ = false;
    failures_ = 0;
    return Change{true, Opened("the probe failed")};
  }
  if (state_ != BreakerState::kClosed) return std::nullopt;  // sent before the breaker opened
  // With Failures at 3, two failures return nothing and the third opens the breaker; a success in
  // between restarts the count.
  if (++failures_ < settings_.Breaker->Failures) return std::nullopt;
  state_ = BreakerState::kOpen;
  open_until_ = now + CoolOff();
  proven_ = false;
  // Kept for the message, as the counter is cleared before the text is built.
  const int failures = failures_;
  failures_ = 0;
  return Change{true, Opened(std::to_string(failures) + " failed attempts in a row")};
}

// Frees the slot without judging the endpoint. After an abandoned probe the breaker stays
// half-open and the next request can probe.
void TargetProtection::Abandon(const Admission& admission) {
  MutexLock lock(mu_);
  --in_flight_;
  if (admission.probe) probe_out_ = false;
}

// A refused admission leaves the pointer null, so no slot is given back that was never taken.
TargetProtection::Permit::Permit(TargetProtection& protection, Admission admission)
    : protection_(admission.admitted ? &protection : nullptr), admission_(std::move(admission)) {}

TargetProtection::Permit::~Permit() {
  if (protection_ != nullptr) protection_->Abandon(admission_);
}

std::optional<TargetProtection::Change> TargetProtection::Permit::Finish(bool failed,
                                                                         Clock::time_point now) {
  if (protection_ == nullptr) return std::nullopt;
  // Cleared first, so that the destructor or a second Finish cannot free the slot again.
  TargetProtection* const protection = std::exchange(protection_, nullptr);
  return protection->Finish(admission_, failed, now);
}

std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value, int64_t now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Nine digits always fit; a much longer number would make stoll throw.
    if (value.size() > 9) return std::chrono::hours(24 * 365);  // far beyond any cap
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  const std::string text(value);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Fresh for each format, since a failed match may leave some fields set.
    std::tm parts{};
    const char* end = strptime(text.c_str(), format, &parts);
    if (end == nullptr || *end != '\0') continue;
    const int64_t at = static_cast<int64_t>(timegm(&parts));
    // A date 120 seconds after `now` gives 120 s, and a past one gives zero.
    return std::chrono::seconds(std::max<int64_t>(0, at - now));
  }
  return std::nullopt;
}

}  // namespace whk
