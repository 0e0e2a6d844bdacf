/*
 * Splits a system time into local calendar fields and microseconds, then prints them in one of
 * three layouts. The formatters share ToLocal, so they agree on the second and the zone for the
 * same instant; only FormatRfc3339Local goes on to use the fraction and the offset.
 */
#include "base/time_format.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace whk {

namespace {

struct LocalTime {
  struct tm tm;
  long micros;
};

LocalTime ToLocal(SystemTime when) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch());
  long long micros = since_epoch.count();
  long long seconds = micros / 1000000;
  long fraction = static_cast<long>(micros % 1000000);
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder: -1
  // microsecond gives second 0 and fraction -1, corrected here to second -1 and fraction 999999.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  const time_t t = static_cast<time_t>(seconds);
  LocalTime local{};
  localtime_r(&t, &local.tm);
  local.micros = fraction;
  return local;
}

}  // namespace

std::string FormatRfc3339Local(SystemTime when, bool microseconds) {
  const LocalTime local = ToLocal(when);
  char buffer[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d",
                        local.tm.tm_year + 1900, local.tm.tm_mon + 1, local.tm.tm_mday,
                        local.tm.tm_hour, local.tm.tm_min, local.tm.tm_sec);
  std::string out(buffer, static_cast<size_t>(n));
  if (microseconds) {
    n = std::snprintf(buffer, sizeof buffer, ".%06ld", local.micros);
    out.append(buffer, static_cast<size_t>(n));
  }
  // Seconds east of UTC at this very instant, so daylight saving time is already included.
  const long offset = local.tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is printed separately, so the split uses the absolute value: -12600 seconds is 210
    // minutes, printed as "-03:30".
    const long minutes = std::labs(offset) / 60;
    n = std::snprintf(buffer, sizeof buffer, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                      minutes % 60);
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::string FormatLocalDate(SystemTime when) {
  const LocalTime local = ToLocal(when);
  char buffer[32];
  const int n = std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", local.tm.tm_year + 1900,
                              local.tm.tm_mon + 1, local.tm.tm_mday);
  return std::string(buffer, static_cast<size_t>(n));
}

std::string FormatLocalDateTime(SystemTime when) {
  const LocalTime local = ToLocal(when);
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d",
                              local.tm.tm_year + 1900, local.tm.tm_mon + 1, local.tm.tm_mday,
                              local.tm.tm_hour, local.tm.tm_min, local.tm.tm_sec);
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace whk
