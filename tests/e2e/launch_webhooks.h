// Starts the real webhooks executable as a plugin of a host in the test's directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "pluginhost/plugin_host.h"
#include "support/temp_dir.h"

namespace whk::testing {

// The plugin runs with `dir` as its working directory (webhooks.yaml and ./logs there) and
// its temporary files; a launch that fails is a test failure and gives nullptr.
inline std::unique_ptr<PluginHost> LaunchWebhooks(const TempDir& dir) {
  PluginHostOptions options;
  options.executable = WEBHOOKS_BINARY_DIR "/webhooks";
  options.work_dir = dir.path();
  options.env = {{"TMPDIR", dir.path()}};
  Result<std::unique_ptr<PluginHost>> launched = PluginHost::Launch(std::move(options));
  if (!launched.ok()) {
    ADD_FAILURE() << launched.error().text();
    return nullptr;
  }
  return std::move(launched.value());
}

}  // namespace whk::testing
