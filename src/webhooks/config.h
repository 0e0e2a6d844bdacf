// Config and Target: the decoded webhooks.yaml, read once at start-up, read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "webhooks/message.h"

namespace whk {

// One webhook target.
struct Target {
  std::string Endpoint;
  std::optional<HeaderMap> Headers;  // none when the file gives no headers mapping
  int64_t ExpectCode = 0;
  std::vector<std::string> Events;

  bool operator==(const Target&) const = default;
};

// The `rabbitmq` section: broker credentials and address, copied verbatim.
struct RabbitMQSettings {
  std::string User;
  std::string Pass;
  std::string URL;

  bool operator==(const RabbitMQSettings&) const = default;
};

struct Config {
  std::vector<Target> Targets;
  RabbitMQSettings RabbitMQ;

  bool operator==(const Config&) const = default;
};

// Largest configuration text DecodeConfig accepts; longer texts fail with
// "yaml: input larger than 4194304 bytes".
inline constexpr size_t kMaxConfigBytes = size_t{4} << 20;

// Decodes the YAML text of webhooks.yaml. The error text is what follows
// "No se pudo decodificar la configuración: " in the start-up message.
Result<Config> DecodeConfig(std::string_view yaml);

}  // namespace whk
