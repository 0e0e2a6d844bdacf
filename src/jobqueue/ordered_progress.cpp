/*
 * Keeps one map from queue name to the head job's body digest and progress, which Resume reads or
 * resets, Remember overwrites and Forget erases, and a separate map of count times that Forget
 * leaves alone.
 */
#include "jobqueue/ordered_progress.h"

#include <utility>

#include "base/fnv_hash.h"

namespace whk {
namespace {

// A job is told from the one after it, which is a different event, by its bytes.
uint64_t Digest(std::string_view body) { return Fnv1a64(body); }

}  // namespace

OrderedProgress::Entry OrderedProgress::Resume(std::string_view queue, std::string_view body,
                                               bool redelivered) {
  MutexLock lock(mu_);
  const auto it = kept_.find(queue);
  // The digest alone is not enough: a new job with an identical body would inherit the old one's
  // attempts.
  if (redelivered && it != kept_.end() && it->second.digest == Digest(body)) {
    return it->second.entry;
  }
  Entry fresh;
  fresh.first_taken = std::chrono::system_clock::now();
  Kept kept{Digest(body), fresh};
  if (it != kept_.end()) {
    it->second = std::move(kept);
  } else {
    kept_.emplace(std::string(queue), std::move(kept));
  }
  // This is a copy: the caller's changes to it last only through Remember.
  return fresh;
}

void OrderedProgress::Remember(std::string_view queue, std::string_view body, const Entry& entry) {
  MutexLock lock(mu_);
  Kept kept{Digest(body), entry};
  if (const auto it = kept_.find(queue); it != kept_.end()) {
    it->second = std::move(kept);
  } else {
    kept_.emplace(std::string(queue), std::move(kept));
  }
}

void OrderedProgress::Forget(std::string_view queue) {
  MutexLock lock(mu_);
  if (const auto it = kept_.find(queue); it != kept_.end()) kept_.erase(it);
}

bool OrderedProgress::CountDue(std::string_view queue, Clock::time_point now) {
  MutexLock lock(mu_);
  auto it = counted_.find(queue);
  if (it == counted_.end()) it = counted_.emplace(std::string(queue), Clock::time_point()).first;
  // The zero time marks a queue never counted, so its first call is due; after one at 100 s,
  // 100.999 s is refused and 101 s passes.
  if (it->second != Clock::time_point() && now - it->second < std::chrono::seconds(1)) {
    return false;
  }
  it->second = now;
  return true;
}

}  // namespace whk
