// Entry of webhooks-jobs, the operator's command for the job queues.
#include <string>
#include <vector>

#include "jobstool/jobs_tool.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return whk::RunJobsTool(args);
}
