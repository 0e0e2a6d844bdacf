// A plugin process as its host launches it: pipes on its standard streams, its handshake line
// read from standard output, its exit status reaped. The plugin itself never runs this code.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace whk {

// A launched plugin process with pipes on its standard input, output and error.
class PluginProcess {
 public:
  // Starts `path` in `work_dir` with the current environment plus `env` (an empty value unsets
  // the variable).
  [[nodiscard]] static Result<std::unique_ptr<PluginProcess>> Start(
      const std::string& path, const std::map<std::string, std::string>& env,
      const std::string& work_dir = ".");
  // Kills the process if it still runs and reaps it.
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reads standard output up to and including the first line feed (or its end).
  [[nodiscard]] Result<std::string> ReadStdoutLine(std::chrono::milliseconds timeout);
  // Everything on standard output from now until it ends or `timeout` passes.
  std::string ReadStdoutRest(std::chrono::milliseconds timeout);
  // Standard error as read so far (read in the background).
  std::string Stderr() const;
  // Waits until standard error contains `text`.
  bool WaitStderrContains(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WriteStdin(const std::string& bytes);
  // Waits for the exit; the status (exit code, or 128 + signal), nullopt after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int signal_number);

 private:
  PluginProcess() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  pid_t pid_ = -1;
};

}  // namespace whk
