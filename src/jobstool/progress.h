// The progress line of long operator work (replaying or purging dead jobs) on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace whk {

// One progress line, without line end or carriage return:
//   "<label>: <done>/<total> (<percent>%), <rate>/s, about <left> left"
// and once done reaches total: "<label>: <total>/<total> (100%), <rate>/s, done in <elapsed>".
// The rate is done per second of `elapsed` (one decimal below 10); before the first job or
// the first millisecond it reads "-/s" and the time left "time left unknown". Durations read
// "45s", "3m05s" or "1h02m". A total of 0 counts as done.
std::string FormatProgress(std::string_view label, uint64_t done, uint64_t total,
                           std::chrono::milliseconds elapsed);

// Draws FormatProgress on `out` (a terminal) in place: each drawing starts with "\r" and
// covers what the previous one left. Drawings are at most every kRedrawEvery apart, except
// the first and the one that reaches the total. Finish (or the destructor) ends the line, so
// what is written next starts on a line of its own. Not thread-safe: one caller.
class ProgressLine {
 public:
  static constexpr std::chrono::milliseconds kRedrawEvery{100};

  ProgressLine(std::ostream& out, std::string label);
  ~ProgressLine() { Finish(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void Update(uint64_t done, uint64_t total);
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;

  std::ostream& out_;
  const std::string label_;
  const Clock::time_point start_ = Clock::now();
  Clock::time_point last_draw_{};
  size_t last_width_ = 0;
  bool drawn_ = false;
};

}  // namespace whk
