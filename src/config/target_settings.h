// What a target configures beyond its endpoint: its headers, and the settings of its opt-in
// protections and schedule, with their bounds. Plain values, read once at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace whk {

// A target's headers, as configured and as a job carries them.
using HeaderMap = std::map<std::string, std::string>;

// `circuitBreaker: {failures: N, coolOff: DURATION}`.
inline constexpr int kDefaultBreakerFailures = 5;
inline constexpr int kMaxBreakerFailures = 1000;
inline constexpr std::chrono::milliseconds kDefaultBreakerCoolOff = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kMinBreakerCoolOff = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds kMaxBreakerCoolOff = std::chrono::hours(24);
struct CircuitBreakerSettings {
  int Failures = kDefaultBreakerFailures;
  std::chrono::milliseconds CoolOff = kDefaultBreakerCoolOff;
  bool operator==(const CircuitBreakerSettings&) const = default;
};

// `rateLimit: {perSecond: R, burst: B}`; B defaults to R rounded up (at least 1). R is at
// least one a day, so that the wait for the next token is at most a day.
inline constexpr double kMinRatePerSecond = 1.0 / 86400;
inline constexpr double kMaxRatePerSecond = 100000;
inline constexpr int64_t kMaxRateBurst = 100000;
struct RateLimitSettings {
  double PerSecond = 0;
  int Burst = 1;
  bool operator==(const RateLimitSettings&) const = default;
};

// `maxInFlight: M`.
inline constexpr int kMaxInFlightLimit = 1000;

// `honorRetryAfter: true`: a 429 or 503 response's Retry-After (seconds or an HTTP date) makes
// the job's next attempt wait at least that long, at most this (the default schedule's longest
// wait), so that an endpoint cannot park a job for days.
inline constexpr std::chrono::milliseconds kMaxRetryAfter = std::chrono::minutes(15);

// `retryWaits: [DURATION, ...]`: 1 to 10 waits (the consumer's kMaxRetryWaits), each from
// kMinTargetRetryWait to kMaxTargetRetryWait.
inline constexpr std::chrono::milliseconds kMinTargetRetryWait = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds kMaxTargetRetryWait = std::chrono::hours(24);

// A target's protections as configured.
struct ProtectionSettings {
  std::optional<CircuitBreakerSettings> Breaker;
  std::optional<RateLimitSettings> Rate;
  int MaxInFlight = 0;  // 0: no limit
  bool operator==(const ProtectionSettings&) const = default;
};

}  // namespace whk
