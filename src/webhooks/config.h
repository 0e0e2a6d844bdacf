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

// How SendMessage reaches the broker (`rabbitmq.publisher`).
enum class PublisherMode {
  kPerJob,  // "per-job", the default: a connection of its own for every job, no confirms
  kShared,  // "shared": one long-lived connection and channel with publisher confirms
};

// The `rabbitmq` section: broker credentials and address, copied verbatim, and the
// publisher mode.
struct RabbitMQSettings {
  std::string User;
  std::string Pass;
  std::string URL;
  PublisherMode Publisher = PublisherMode::kPerJob;

  bool operator==(const RabbitMQSettings&) const = default;
};

// Bounds of `delivery.workers`.
inline constexpr int kMinDeliveryWorkers = 1;
inline constexpr int kMaxDeliveryWorkers = 64;

// The `delivery` section. With no key set the consumer takes one job at a time.
struct DeliveryOptions {
  int Workers = 1;  // jobs in flight at once

  bool operator==(const DeliveryOptions&) const = default;
};

struct Config {
  std::vector<Target> Targets;
  RabbitMQSettings RabbitMQ;
  DeliveryOptions Delivery;

  bool operator==(const Config&) const = default;
};

// Largest configuration text DecodeConfig accepts; longer texts fail with
// "yaml: input larger than 4194304 bytes".
inline constexpr size_t kMaxConfigBytes = size_t{4} << 20;

// Decodes the YAML text of webhooks.yaml. The error text is what follows
// "No se pudo decodificar la configuración: " in the start-up message:
//  - only the first document is read; no document at all gives "EOF";
//  - keys match exactly (`expectCode`, all others lower case); other keys are ignored;
//  - text fields take any scalar as written; `expectCode` takes an integer or a float cut
//    towards zero; null or empty values leave zero values;
//  - type problems and repeated keys are collected in document order and reported as
//    "yaml: unmarshal errors:\n  <problem>\n  <problem>...", each problem reading
//    "line N: cannot unmarshal !!tag `value` into <type>" or
//    "line N: mapping key \"key\" already defined at line M";
//  - syntax problems give "yaml: line N: <description>";
//  - a bad value of `delivery.workers` or `rabbitmq.publisher` is a problem "line N: invalid
//    value <tag> `value` for <key>: want <what the key takes>".
// Never throws; time and memory are bounded by the input size limit and an alias limit.
Result<Config> DecodeConfig(std::string_view yaml);

}  // namespace whk
