// webhooks-host: a command-line host for a plugin executable. Each run launches the plugin in
// a working directory, connects (plainly or with automatic mutual TLS), runs one command,
// prints the plugin's output to standard error with a prefix per source, asks the plugin to
// quit and waits for its exit.
#pragma once

#include <string>
#include <vector>

namespace whk {

// Exit codes, documented in the tool's --help.
enum HostToolExit : int {
  kExitOk = 0,
  kExitCallFailed = 1,  // a call returned an error (for events: at least one did)
  kExitUsage = 2,       // bad command line or unreadable input file
  kExitNoStart = 3,     // the plugin did not start or the connection failed
  kExitBadQuit = 4,     // the plugin did not end with status 0 after quit
  kExitPluginDied = 5,  // the plugin ended on its own before it was asked to quit
};

// Runs the tool with `args` (without the program name). Reads standard input for "events",
// writes results to standard output and everything else to standard error.
int RunHostTool(const std::vector<std::string>& args, const std::string& self_path);

}  // namespace whk
