/*
 * Builds consumer tags from the program's name, read from /proc, and an atomic counter.
 */
#include "queue/consumer_tag.h"

#include <atomic>
#include <fstream>
#include <iterator>

namespace whk {

std::string MakeConsumerTag(std::string_view invocation_name, uint64_t sequence) {
  // Appended, not prefixed with operator+: GCC 12 at -O3 reports a false -Wrestrict inside
  // `"-" + std::string`.
  std::string suffix = "-";
  suffix += std::to_string(sequence);
  std::string tag = "ctag-";
  tag += invocation_name;
  tag += suffix;
  // With suffix "-1" a name may take 255 - 5 - 2 = 248 bytes; one of 249 is replaced, not cut.
  if (tag.size() > kMaxConsumerTagSize) {
    tag = "ctag-";
    tag += kShortClientName;
    tag += suffix;
  }
  return tag;
}

const std::string& InvocationName() {
  static const std::string name = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Zero bytes separate the arguments; without one, find gives npos and the whole text is kept.
    return cmdline.substr(0, cmdline.find('\0'));
  }();
  return name;
}

std::string NextConsumerTag() {
  static std::atomic<uint64_t> sequence{0};
  // fetch_add returns the old value, hence the + 1.
  return MakeConsumerTag(InvocationName(), sequence.fetch_add(1) + 1);
}

}  // namespace whk
