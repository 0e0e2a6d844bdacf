// Entry of webhooks-host, the command-line host for plugin executables.
#include <string>
#include <vector>

#include "hosttool/host_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return whk::RunHostTool(args, argc > 0 ? argv[0] : "webhooks-host");
}
