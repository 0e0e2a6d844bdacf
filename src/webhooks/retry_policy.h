// Retry policy: where a job's wait before its next attempt happens, how a job that left the
// consumer comes back at the right attempt, and what a dead-lettered job carries.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "queue/field_table.h"
#include "webhooks/config.h"

namespace whk {

// Longest time one delivery may stay unacknowledged in the consumer. The broker closes the
// channel of a delivery left unacknowledged past its `consumer_timeout` (30 min by default,
// lower on some installations) and hands the job out again from attempt 1, so a wait that
// would keep the delivery past this limit is moved to a delay queue instead. Five minutes
// keep the default schedule's first wait (60 s) inline and stay far below the usual timeouts.
inline constexpr std::chrono::minutes kUnackedHoldLimit{5};
// Time reserved after a wait for the next attempt (at most 15 s) and for moving the job
// (each broker wait at most 30 s).
inline constexpr std::chrono::minutes kAttemptAllowance{1};

// Header of a job that comes back from a delay queue: the attempt it continues at (2 to 5).
inline constexpr std::string_view kNextAttemptHeader = "x-webhooks-attempt";
// Headers of a dead-lettered job.
inline constexpr std::string_view kDeadAttemptsHeader = "x-webhooks-attempts";
inline constexpr std::string_view kDeadLastErrorHeader = "x-webhooks-last-error";
inline constexpr std::string_view kDeadFailedAtHeader = "x-webhooks-failed-at";
// Longest last error a dead-lettered job carries, in bytes.
inline constexpr size_t kDeadLastErrorLimit = 1024;

struct HoldLimits {
  std::chrono::milliseconds unacked_hold = kUnackedHoldLimit;
  std::chrono::milliseconds attempt_allowance = kAttemptAllowance;
};

// True when the wait before the next attempt stays in the consumer: never in
// RetryMode::kQueue; in kInline while `held` (time since the delivery arrived) + `wait` +
// the allowance stays within the hold limit.
bool HoldWaitInline(RetryMode mode, const HoldLimits& limits, std::chrono::milliseconds held,
                    std::chrono::milliseconds wait);

// The attempt a delivery starts at: its kNextAttemptHeader when that is 2..`attempts`,
// else 1 (a new job, or a header this version does not understand).
int FirstAttemptOf(const FieldTable& headers, int attempts);

// The last error as a dead-lettered job carries it: passwords of URLs in it shown as "***",
// cut to kDeadLastErrorLimit bytes without splitting a UTF-8 character.
std::string DeadLetterErrorText(std::string_view error);

}  // namespace whk
