// Test helper: sets the local time zone (TZ) for a scope and restores the previous one.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace whk::testing {

// Not thread-safe: no other thread may read local time while the zone changes.
class ScopedTimeZone {
 public:
  // `zone` is a TZ value: "UTC", a zone name, or a POSIX rule such as "<-06>6".
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = ::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace whk::testing
