// A receiver on 127.0.0.1 that records the order in which events arrive, and the tally of an
// ordered target's arrivals against the order its jobs were published in: for the fault tests
// of ordered delivery, in-process and with the real executable.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "support/http_test_server.h"

namespace whk::testing {

// Records the body of every request in arrival order. The first `failures` requests whose body
// is `failing` are answered 500, every other request 200 after `delay`. Thread-safe.
class OrderRecorder {
 public:
  explicit OrderRecorder(std::string failing = "", int failures = 0,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  std::string Url() const { return server_.Url("/hook"); }
  // Every request's body, in arrival order.
  std::vector<std::string> Arrivals() const;
  // How many requests with each body were answered 200.
  std::map<std::string, int> Delivered() const;

 private:
  mutable Mutex mu_;
  std::vector<std::string> arrivals_ GUARDED_BY(mu_);
  std::map<std::string, int> delivered_ GUARDED_BY(mu_);
  int failed_ GUARDED_BY(mu_) = 0;
  LocalHttpServer server_;
};

// The arrivals with repeats of the same event in a row folded into one: an ordered job is
// repeated only at the head (its own retries, or a delivery whose acknowledgement was lost), so
// the folded arrivals of an ordered target are exactly its publish order.
std::vector<std::string> Folded(const std::vector<std::string>& arrivals);

// One ordered target's arrivals against its publish order.
struct OrderTally {
  size_t jobs_in = 0;       // events published
  size_t distinct_out = 0;  // of those, answered 200 at least once
  size_t requests = 0;      // every request, retries and duplicates included
  size_t duplicates = 0;    // answers 200 beyond the first for one event
  size_t dead = 0;          // discarded as expected, never answered 200
  size_t lost = 0;          // published, never answered 200, not expected to be discarded
  bool order_kept = false;  // Folded(arrivals) == published
};
// `discarded`: the events expected to fail every attempt.
OrderTally Tally(const std::vector<std::string>& published, const OrderRecorder& recorder,
                 const std::set<std::string>& discarded = {});

// "jobs in N, distinct out N, requests N, duplicates N, dead N, lost N, order kept|BROKEN".
std::string Describe(const OrderTally& tally);

}  // namespace whk::testing
