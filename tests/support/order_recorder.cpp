/*
 * Plays a receiver that fails chosen requests, then judges what reached it. The server's handler
 * logs each body and picks the answer under one mutex; Tally later copies both logs and compares
 * them with the published list, and Describe turns the result into one line.
 */
#include "support/order_recorder.h"

#include <thread>

namespace whk::testing {

OrderRecorder::OrderRecorder(std::string failing, int failures, std::chrono::milliseconds delay)
    : server_(
          [this, failing, failures, delay](const HttpRequest& request, HttpConnection& connection) {
            // Slept before taking mu_, so slow requests on different connections overlap. A body
            // is logged only after its delay.
            if (delay > std::chrono::milliseconds(0)) std::this_thread::sleep_for(delay);
            bool fail = false;
            {
              MutexLock lock(mu_);
              arrivals_.push_back(request.body);
              fail = request.body == failing && failed_ < failures;
              if (fail) {
                ++failed_;
              } else {
                ++delivered_[request.body];
              }
            }
            connection.Write(fail ? "HTTP/1.1 500 X\r\nContent-Length: 0\r\n\r\n"
                                  : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
          }) {}

std::vector<std::string> OrderRecorder::Arrivals() const {
  MutexLock lock(mu_);
  return arrivals_;
}

std::map<std::string, int> OrderRecorder::Delivered() const {
  MutexLock lock(mu_);
  return delivered_;
}

std::vector<std::string> Folded(const std::vector<std::string>& arrivals) {
  std::vector<std::string> folded;
  for (const std::string& event : arrivals) {
    if (folded.empty() || folded.back() != event) folded.push_back(event);
  }
  return folded;
}

OrderTally Tally(const std::vector<std::string>& published, const OrderRecorder& recorder,
                 const std::set<std::string>& discarded) {
  // Two separate locked copies: take the tally once requests have stopped, or the two can
  // disagree.
  const std::vector<std::string> arrivals = recorder.Arrivals();
  const std::map<std::string, int> delivered = recorder.Delivered();
  OrderTally tally;
  tally.jobs_in = published.size();
  tally.requests = arrivals.size();
  // The set counts a repeated event once, while jobs_in counts each publication.
  for (const std::string& event : std::set<std::string>(published.begin(), published.end())) {
    const auto it = delivered.find(event);
    if (it == delivered.end()) {
      ++(discarded.count(event) != 0 ? tally.dead : tally.lost);
      continue;
    }
    ++tally.distinct_out;
    // An entry exists only after a 200, so the count is at least 1; three such answers add 2
    // duplicates.
    tally.duplicates += static_cast<size_t>(it->second - 1);
  }
  // Arrivals a, a, b fold to a, b and match; a, b, a stays as it is and counts as broken.
  tally.order_kept = Folded(arrivals) == published;
  return tally;
}

std::string Describe(const OrderTally& tally) {
  return "jobs in " + std::to_string(tally.jobs_in) + ", distinct out " +
         std::to_string(tally.distinct_out) + ", requests " + std::to_string(tally.requests) +
         ", duplicates " + std::to_string(tally.duplicates) + ", dead " +
         std::to_string(tally.dead) + ", lost " + std::to_string(tally.lost) + ", order " +
         (tally.order_kept ? "kept" : "BROKEN");
}

}  // namespace whk::testing
