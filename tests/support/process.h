// Test helper: run a program to completion, feeding its standard input and capturing its
// standard output, standard error and exit status, with a time limit.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace whk::testing {

struct ProcessOptions {
  // argv[0] is the program's path (no PATH search); later entries are its arguments.
  std::vector<std::string> argv;
  // Working directory of the child; empty keeps the caller's.
  std::string working_dir;
  // Variables set (or replaced) in the child's environment, on top of the caller's.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Variables removed from the child's environment.
  std::vector<std::string> removed_env;
  // Written to the child's standard input, which is then closed.
  std::string stdin_text;
  // After this the child's process group is killed with SIGKILL.
  std::chrono::milliseconds timeout{10000};
};

struct ProcessResult {
  std::string stdout_text;
  std::string stderr_text;
  // Exit status when the child exited normally, otherwise -1.
  int exit_status = -1;
  // Signal that ended the child, otherwise 0.
  int term_signal = 0;
  // True when the time limit ended the child.
  bool timed_out = false;
  // Non-empty when the child could not be started ("exec PATH: description", ...).
  std::string start_error;
};

// Runs the program in a process group of its own and waits for it and for the end of its
// output. Thread-safe; descriptors are created close-on-exec so concurrent runs do not leak
// pipes into each other's children. While running, SIGPIPE is ignored in the caller (the
// child gets the default disposition back).
ProcessResult RunProcess(const ProcessOptions& options);

}  // namespace whk::testing
