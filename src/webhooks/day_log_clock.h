// The clock the day-file writers read, replaceable by tests that need fixed times.
#pragma once

#include "base/time_format.h"

namespace whk {

using DayLogClock = SystemTime (*)();

// Makes the day-file writers read `clock` (nullptr: the system clock) and returns the clock
// they read before. Meant for tests; safe to call while writers run on other threads.
DayLogClock SetDayLogClockForTesting(DayLogClock clock);

}  // namespace whk
