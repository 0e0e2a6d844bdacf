// OutputPrefixer: writes pieces of a byte stream to a descriptor as whole lines, each line
// behind a fixed prefix; a partial last line waits for its end or Flush(). Thread-safe: one
// lock per prefixer, and each line leaves in one write so lines of several prefixers that
// share a descriptor do not interleave within a line.
#pragma once

#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace whk {

class OutputPrefixer {
 public:
  OutputPrefixer(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {}
  ~OutputPrefixer() { Flush(); }
  OutputPrefixer(const OutputPrefixer&) = delete;
  OutputPrefixer& operator=(const OutputPrefixer&) = delete;

  void Write(std::string_view bytes) EXCLUDES(mu_);
  // Writes a pending partial line, with a line end added.
  void Flush() EXCLUDES(mu_);

 private:
  const int fd_;
  const std::string prefix_;
  Mutex mu_;
  std::string pending_ GUARDED_BY(mu_);
};

}  // namespace whk
