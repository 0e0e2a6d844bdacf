// The main of the benchmarks whose plugin code writes day-file logs: they run in a scratch
// directory of their own, so ./logs never lands in the caller's directory.
#pragma once

#include <benchmark/benchmark.h>

#include "base/env.h"
#include "delivery/day_log.h"
#include "support/temp_dir.h"

namespace whk {

// Runs the benchmarks named on the command line with a fresh, empty working directory (removed
// afterwards) whose ./logs is ready for the plugin's day files.
inline int RunBenchmarksInScratchDirectory(int argc, char** argv) {
  testing::TempDir dir;
  testing::ScopedChdir chdir(dir.path());
  DayLog(RealEnv()).PrepareDirectory();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace whk
