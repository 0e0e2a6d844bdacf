#include <sys/stat.h>

#include <cerrno>

#include "webhooks/day_log.h"

namespace whk {

void PrepareLogDirectory() {
  struct stat info;
  // stat follows symbolic links. Only a missing entry is created; everything else (already
  // there, a file in the way, creation failing) is left for the writers to meet.
  if (::stat("./logs", &info) != 0 && errno == ENOENT) {
    ::mkdir("./logs", 0775);
  }
}

}  // namespace whk
