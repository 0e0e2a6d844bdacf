/*
 * Turns a byte stream into prefixed lines: Write sends each completed line and keeps the
 * unfinished tail in pending_ for a later Write or Flush.
 */
#include "hosttool/output_prefixer.h"

#include "base/error.h"
#include "base/fd_write.h"

namespace whk {

void OutputPrefixer::Write(std::string_view bytes) {
  MutexLock lock(mu_);
  pending_.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = prefix_;
    line.append(pending_, start, nl + 1 - start);
    IgnoreResult(WriteAll(fd_, line));
  }
  // Erasing once, after the loop, keeps start valid while lines are cut.
  pending_.erase(0, start);
}

void OutputPrefixer::Flush() {
  MutexLock lock(mu_);
  if (pending_.empty()) return;
  IgnoreResult(WriteAll(fd_, prefix_ + pending_ + "\n"));
  pending_.clear();
}

}  // namespace whk
