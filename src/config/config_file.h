// The configuration file as the plugin reads it at start-up: webhooks.yaml in the working
// directory. The plugin and `webhooks-jobs check-config` read it through this one function,
// so both accept and refuse the same files with the same texts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace whk {

inline constexpr std::string_view kConfigFileName = "webhooks.yaml";
inline constexpr std::string_view kConfigOpenFailed =
    "No se pudo abrir el archivo de configuración: ";
inline constexpr std::string_view kConfigDecodeFailed = "No se pudo decodificar la configuración: ";

// Reads and decodes webhooks.yaml in `dir` (the plugin passes "."). At most one byte more than
// DecodeConfig accepts is read, so an oversized file is refused by the decoder without filling
// memory. On failure the error text is the whole start-up message: kConfigOpenFailed +
// "open webhooks.yaml: <cause>" (the file is named as the plugin, started in `dir`, names it,
// also when the cause lies in `dir`: missing, not a directory, not searchable), or
// kConfigDecodeFailed + the read or decode problem. Secrets are read as the plugin reads
// them (a `secretEnv` variable is looked up in this process's environment); no text shows one.
[[nodiscard]] Result<Config> LoadConfigFile(const std::string& dir);

// The two halves of LoadConfigFile, for a caller that also needs the text
// (`webhooks-jobs check-config` looks for unknown keys in it): the text of webhooks.yaml in
// `dir`, and the decoding of such a text, each failing with the same whole start-up message.
[[nodiscard]] Result<std::string> ReadConfigFile(const std::string& dir);
[[nodiscard]] Result<Config> DecodeConfigFile(std::string_view text);

}  // namespace whk
