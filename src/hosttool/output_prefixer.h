// OutputPrefixer: writes pieces of a byte stream to a descriptor as whole lines, each line
// behind a fixed prefix; a partial last line waits for its end or Flush(). Thread-safe: one
// lock per prefixer, and each line leaves in one write so lines of several prefixers that
// share a descriptor do not interleave within a line.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace whk {

class OutputPrefixer {
 public:
  OutputPrefixer(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {}
  ~OutputPrefixer() { Flush(); }
  OutputPrefixer(const OutputPrefixer&) = delete;
  OutputPrefixer& operator=(const OutputPrefixer&) = delete;

  void Write(std::string_view bytes);
  // Writes a pending partial line, with a line end added.
  void Flush();

 private:
  const int fd_;
  const std::string prefix_;
  std::mutex mu_;
  std::string pending_;  // under mu_
};

}  // namespace whk
