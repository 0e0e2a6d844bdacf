// JobOutcome: what became of one attempt at a job, as its handler reports it; the consumer
// places the job from it (acknowledged, retried, deferred, dead).
#pragma once

#include <chrono>

#include "base/error.h"

namespace whk {

struct JobOutcome {
  enum class Kind {
    kDelivered,  // done: the job is acknowledged
    kFailed,     // the attempt failed with `error`; the schedule decides what follows, and the
                 // next attempt waits at least `after` (an endpoint's Retry-After)
    kDeferred,   // not attempted: try again after `after`, spending no attempt; with
                 // `moment`, a limit's short wait (no token yet, no room in flight) that
                 // the job may spend in its target's lane instead of a delay queue
    kDropped,    // the job cannot be handled (it does not decode): acknowledged and dropped
  };

  Kind kind = Kind::kDelivered;
  // kFailed: the text a dead letter keeps of the last failure; the handler gives it in the
  // form that may be stored (no password).
  Error error;
  std::chrono::milliseconds after{0};  // kDeferred; kFailed: the least wait before the next
  bool moment = false;                 // kDeferred: see above

  static JobOutcome Delivered() { return {}; }
  static JobOutcome Failed(Error error, std::chrono::milliseconds at_least = {}) {
    return {Kind::kFailed, std::move(error), at_least, false};
  }
  static JobOutcome Deferred(std::chrono::milliseconds after, bool moment = false) {
    return {Kind::kDeferred, {}, after, moment};
  }
  static JobOutcome Dropped() { return {Kind::kDropped, {}, {}, false}; }
};

}  // namespace whk
