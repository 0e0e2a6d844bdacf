// OrderedProgress: how far the job at the head of each ordered queue has come, kept by the
// consumer across hand-backs and its own reconnections.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace whk {

// A job of an ordered queue stays unacknowledged for its whole schedule, but not past the hold
// limit: it is then handed back, and the broker hands it out again at once in its place (to the
// same consumer, the queue's single active one). A message handed back cannot carry anything
// new, so its attempt count and the time of its next attempt are kept here, under its queue.
// A job that comes back is recognised by its body; one that is handed out for the first time
// (not redelivered) starts afresh. Only the head of a queue can be in hand, so at most one
// entry per ordered queue is kept. Thread-safe.
class OrderedProgress {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    int attempt = 1;        // the next attempt
    Clock::time_point due;  // not before then
    bool spent = false;     // every attempt made: only its dead letter is missing
    std::string last_error;
    std::chrono::system_clock::time_point first_taken;  // when this process first took it
  };

  // The entry of `queue` when it is about the job with `body` (and the delivery is a
  // redelivery); a fresh job's entry otherwise (first taken now), replacing any stale one.
  Entry Resume(std::string_view queue, std::string_view body, bool redelivered);
  // Keeps `entry` as the progress of the job with `body` at the head of `queue`.
  void Remember(std::string_view queue, std::string_view body, const Entry& entry);
  // The head job of `queue` is placed (delivered, dropped or stored as a dead letter).
  void Forget(std::string_view queue);

  // True at most once a second per queue: whether the queue's waiting jobs are read again for
  // the metrics.
  bool CountDue(std::string_view queue, Clock::time_point now);

 private:
  struct Kept {
    uint64_t digest = 0;
    Entry entry;
  };
  Mutex mu_;
  std::map<std::string, Kept, std::less<>> kept_ GUARDED_BY(mu_);
  std::map<std::string, Clock::time_point, std::less<>> counted_ GUARDED_BY(mu_);
};

}  // namespace whk
