/*
 * Turns counts and elapsed time into one line of text and redraws it in place on a stream.
 * ProgressLine::Update takes a single clock reading, skips a drawing that comes too soon, and
 * passes the figures to FormatProgress, which depends on its arguments alone. The width and time
 * of the last drawing carry over to the next one, until Finish ends the line and resets the width.
 */
#include "jobstool/progress.h"

#include <cstdio>

namespace whk {
namespace {

// Rounds down and keeps two units at most: 16200 ms reads "16s", and 99999 s reads "27h46m", its
// last 39 seconds dropped.
std::string Duration(std::chrono::milliseconds span) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(span).count();
  char text[32];
  if (s < 60) {
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(s));
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%lldm%02llds", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%lldh%02lldm", static_cast<long long>(s / 3600),
                  static_cast<long long>(s % 3600 / 60));
  }
  return text;
}

std::string Rate(double per_second) {
  char text[32];
  if (per_second < 10) {
    std::snprintf(text, sizeof text, "%.1f/s", per_second);
  } else {
    std::snprintf(text, sizeof text, "%.0f/s", per_second);
  }
  return text;
}

}  // namespace

std::string FormatProgress(std::string_view label, uint64_t done, uint64_t total,
                           std::chrono::milliseconds elapsed) {
  const bool finished = done >= total;
  // Testing total first keeps a zero out of the division. Rounding down keeps 100 for finished
  // work: 4999 of 5000 reads 99.
  const uint64_t percent = total == 0 ? 100 : (finished ? 100 : done * 100 / total);
  std::string line(label);
  line += ": " + std::to_string(done) + "/" + std::to_string(total) + " (" +
          std::to_string(percent) + "%), ";
  // Guards two divisions, by elapsed here and by per_second for the time left.
  const bool measured = done > 0 && elapsed.count() > 0;
  const double per_second =
      measured ? static_cast<double>(done) * 1000.0 / static_cast<double>(elapsed.count()) : 0;
  line += measured ? Rate(per_second) : "-/s";
  if (finished) {
    line += ", done in " + Duration(elapsed);
  } else if (!measured) {
    line += ", time left unknown";
  } else {
    // The finished branch has taken done >= total, so the unsigned difference can't wrap. With
    // 3800 jobs left at 300/s this gives 12666 ms, shown as "12s".
    const auto left = std::chrono::milliseconds(
        static_cast<int64_t>(static_cast<double>(total - done) * 1000.0 / per_second));
    line += ", about " + Duration(left) + " left";
  }
  return line;
}

ProgressLine::ProgressLine(std::ostream& out, std::string label)
    : out_(out), label_(std::move(label)) {}

void ProgressLine::Update(uint64_t done, uint64_t total) {
  const Clock::time_point now = Clock::now();
  if (drawn_ && done < total && now - last_draw_ < kRedrawEvery) return;
  const std::string line = FormatProgress(
      label_, done, total, std::chrono::duration_cast<std::chrono::milliseconds>(now - start_));
  out_ << '\r' << line;
  // Blanks the tail of a longer previous line; the padding itself needn't count towards
  // last_width_.
  if (line.size() < last_width_) out_ << std::string(last_width_ - line.size(), ' ');
  out_ << std::flush;
  last_width_ = line.size();
  last_draw_ = now;
  drawn_ = true;
}

void ProgressLine::Finish() {
  // Makes a second Finish, or the destructor after an explicit one, write nothing.
  if (!drawn_) return;
  out_ << '\n' << std::flush;
  drawn_ = false;
  last_width_ = 0;
}

}  // namespace whk
