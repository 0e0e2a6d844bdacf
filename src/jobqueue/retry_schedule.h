// The retry schedule of one job: its attempts and the waits between them, where each wait
// happens (in the consumer, or in a delay queue), and how a job that left the consumer comes
// back at the right attempt.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

#include "jobqueue/settings.h"
#include "queue/broker_channel.h"

namespace whk {

// Attempts per job, and the waits before attempts 2 to 5.
inline constexpr int kDeliveryAttempts = 5;
// A target's own schedule (`retryWaits`) has 1 to kMaxRetryWaits waits, so a job has at most
// kMaxDeliveryAttempts attempts.
inline constexpr int kMaxRetryWaits = 10;
inline constexpr int kMaxDeliveryAttempts = kMaxRetryWaits + 1;
inline constexpr std::array<std::chrono::seconds, kDeliveryAttempts - 1> kRetryWaits = {
    std::chrono::seconds(60), std::chrono::seconds(300), std::chrono::seconds(600),
    std::chrono::seconds(900)};

// Time reserved after a wait for the next attempt (at most 15 s) and for moving the job
// (each broker wait at most 30 s).
inline constexpr std::chrono::minutes kAttemptAllowance{1};

// Header of a job that goes to a delay queue: the attempt it continues at when it comes back
// (2 to kMaxDeliveryAttempts; a deferred job comes back at the attempt it did not make), or
// kSpentAttempt for a job whose attempts are spent and whose dead letter the broker refused: it
// is stored as a dead letter when it comes back, without another attempt. A spent job also
// carries its last error (the dead letter's), and that is what marks it as spent: a target's
// own schedule may have a sixth attempt.
inline constexpr std::string_view kNextAttemptHeader = "x-webhooks-attempt";
inline constexpr int kSpentAttempt = kDeliveryAttempts + 1;

// The waits a deferred job (one that a protection of its target did not let through) may spend
// in a delay queue: its wait is rounded up to the next of these (and cut to the last), so that
// deferrals share a few queues.
inline constexpr std::array<std::chrono::milliseconds, 6> kDeferWaits = {
    std::chrono::seconds(1),  std::chrono::seconds(5),   std::chrono::seconds(15),
    std::chrono::seconds(60), std::chrono::seconds(300), std::chrono::seconds(900)};

// The wait of `ladder` a queued wait of `wait` goes to: the first that is not shorter, else the
// longest.
template <typename Ladder>
std::chrono::milliseconds RoundUpWait(const Ladder& ladder, std::chrono::milliseconds wait) {
  for (const auto step : ladder) {
    if (step >= wait) return step;
  }
  return ladder.back();
}

struct HoldLimits {
  std::chrono::milliseconds unacked_hold = kUnackedHoldLimit;
  std::chrono::milliseconds attempt_allowance = kAttemptAllowance;
};

// True when the wait before the next attempt stays in the consumer: never in
// RetryMode::kQueue; in kInline while `held` (time since the delivery arrived) + `wait` +
// the allowance stays within the hold limit.
bool HoldWaitInline(RetryMode mode, const HoldLimits& limits, std::chrono::milliseconds held,
                    std::chrono::milliseconds wait);

// Where a delivery starts: its kNextAttemptHeader (2..kMaxDeliveryAttempts) when the broker's
// x-death says the job came back from one of our delay queues, else attempt 1 (a new job, a
// header this version does not understand, or one set by another publisher: nobody but our
// delay queues may skip attempts). A job back from a delay queue with the dead letter's last
// error (kDeadLastErrorHeader) is spent.
struct JobStart {
  int attempt = 1;
  bool spent = false;
  bool operator==(const JobStart&) const = default;
};
JobStart StartOf(const Delivery& delivery);

}  // namespace whk
