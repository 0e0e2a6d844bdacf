// The plain-text line logger: "2024/03/07 14:05:09 text\n", local time.
#pragma once

#include <string_view>

#include "base/env.h"

namespace whk {

// Writes each line with one write to a descriptor fixed at construction. Lines from several
// threads never mix. The descriptor and `env` (the clock of the timestamps) must outlive the
// logger.
class TextLogger {
 public:
  explicit TextLogger(int fd, Env& env = RealEnv()) : fd_(fd), env_(env) {}
  // Writes the timestamp, a blank, `text` and a line feed (the line feed is not doubled when
  // `text` already ends with one).
  void Print(std::string_view text) const;

 private:
  const int fd_;
  Env& env_;
};

}  // namespace whk
