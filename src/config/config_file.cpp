#include "config/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"
#include "base/unique_fd.h"

namespace whk {
namespace {

Error StartupError(std::string_view prefix, std::string_view text) {
  std::string message(prefix);
  message += text;
  return Error::New(std::move(message));
}

// The whole file, or at most one byte more than the decoder accepts.
Result<std::string> ReadConfigText(int fd) {
  std::string text;
  char buffer[64 * 1024];
  while (text.size() <= kMaxConfigBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(PathErrorText("read", kConfigFileName, errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

Result<std::string> ReadConfigFile(const std::string& dir) {
  const std::string name(kConfigFileName);
  // One open of the file's path: whatever fails on the way (the directory missing, not a
  // directory, or not searchable) is the file's own open failing, and its message names the
  // file as the plugin does, never the directory.
  const UniqueFd file(::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return StartupError(kConfigOpenFailed, PathErrorText("open", name, errno));
  Result<std::string> text = ReadConfigText(file.get());
  if (!text.ok()) return StartupError(kConfigDecodeFailed, text.error().text());
  return text;
}

Result<Config> DecodeConfigFile(std::string_view text) {
  Result<Config> config = DecodeConfig(text);
  if (!config.ok()) return StartupError(kConfigDecodeFailed, config.error().text());
  return config;
}

Result<Config> LoadConfigFile(const std::string& dir) {
  Result<std::string> text = ReadConfigFile(dir);
  if (!text.ok()) return text.error();
  return DecodeConfigFile(*text);
}

}  // namespace whk
