// A plugin executable for the host-link tests: the real plugin server with a stub plugin.
// Lines on its launch-time standard input drive it:
//   "out TEXT" writes TEXT and a line feed to standard output (redirected to the host),
//   "err TEXT" the same to standard error, "quit" fires the done signal.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/fd_write.h"
#include "pluginserver/plugin_server.h"

namespace {

class StubPlugin final : public whk::EventPlugin {
 public:
  whk::Result<std::string> PreEventoMySql(const whk::EventPluginArgs&) override {
    return std::string();
  }
  whk::Result<std::string> PostEventoMySql(const whk::EventPluginArgs&) override {
    return std::string();
  }
  whk::Result<std::string> PreEventoActivex(const whk::EventPluginArgs&) override {
    return std::string();
  }
  whk::Result<std::string> PostEventoActivex(const whk::EventPluginArgs&) override {
    return std::string();
  }
  whk::Result<std::string> SetConfigMySQL(const whk::ConfigMYSQL&) override {
    return std::string();
  }
  whk::Result<std::string> SetConfigActivex(const std::string&) override { return std::string(); }
};

void FollowCommands(whk::DoneSignal* done) {
  std::string pending;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      if (line == "quit") {
        done->Fire();
      } else if (line.rfind("out ", 0) == 0) {
        std::printf("%s\n", line.substr(4).c_str());
        std::fflush(stdout);
      } else if (line.rfind("err ", 0) == 0) {
        whk::IgnoreResult(whk::WriteAll(STDERR_FILENO, line.substr(4) + "\n"));
      }
    }
  }
}

}  // namespace

int main() {
  whk::HandshakeSettings settings{2, std::string(whk::kCookieKey), std::string(whk::CookieValue())};
  whk::PluginSet plugins{{std::string(whk::kEventPluginName), std::make_shared<StubPlugin>()}};
  whk::PluginServerOptions options;
  options.on_serving = [](whk::DoneSignal& done) { std::thread(FollowCommands, &done).detach(); };
  return whk::ServePlugin(settings, plugins, options);
}
