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
inline constexpr std::array<std::chrono::seconds, kDeliveryAttempts - 1> kRetryWaits = {
    std::chrono::seconds(60), std::chrono::seconds(300), std::chrono::seconds(600),
    std::chrono::seconds(900)};

// Time reserved after a wait for the next attempt (at most 15 s) and for moving the job
// (each broker wait at most 30 s).
inline constexpr std::chrono::minutes kAttemptAllowance{1};

// Header of a job that goes to a delay queue: the attempt it continues at when it comes back
// (2 to 5), or kSpentAttempt for a job whose attempts are spent and whose dead letter the
// broker refused: it is stored as a dead letter when it comes back, without another attempt.
inline constexpr std::string_view kNextAttemptHeader = "x-webhooks-attempt";
inline constexpr int kSpentAttempt = kDeliveryAttempts + 1;

struct HoldLimits {
  std::chrono::milliseconds unacked_hold = kUnackedHoldLimit;
  std::chrono::milliseconds attempt_allowance = kAttemptAllowance;
};

// True when the wait before the next attempt stays in the consumer: never in
// RetryMode::kQueue; in kInline while `held` (time since the delivery arrived) + `wait` +
// the allowance stays within the hold limit.
bool HoldWaitInline(RetryMode mode, const HoldLimits& limits, std::chrono::milliseconds held,
                    std::chrono::milliseconds wait);

// The attempt a delivery starts at: its kNextAttemptHeader (2..kSpentAttempt) when the
// broker's x-death says the job came back from one of our delay queues, else 1 (a new job, a
// header this version does not understand, or one set by another publisher: nobody but our
// delay queues may skip attempts).
int FirstAttemptOf(const Delivery& delivery);

}  // namespace whk
