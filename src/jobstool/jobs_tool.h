// webhooks-jobs: the operator's command for the job queues of a deployment.
#pragma once

#include <string>
#include <vector>

namespace whk {

// Runs the command with `args` (without the program name). Reads the broker settings from
// webhooks.yaml in --dir (default: the working directory). Writes results to standard output
// (readable by people, or JSON with --json), errors and replay progress to standard error;
// the broker password never appears. Returns the exit status: 0 done, 1 failed, 2 usage.
int RunJobsTool(const std::vector<std::string>& args);

}  // namespace whk
