// The keys of webhooks.yaml, each named once: one constant per key, and one table of the
// mappings of the file with the keys each knows. The decoder matches keys against these
// constants, `webhooks-jobs check-config` finds unknown keys with the table, and a test holds
// the man page webhooks.yaml(5) to it, so a key added here is decoded, known and documented
// under the same name.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace whk {

namespace config_key {

// The top-level mapping.
inline constexpr std::string_view kTargets = "targets";
inline constexpr std::string_view kRabbitMQ = "rabbitmq";
inline constexpr std::string_view kDelivery = "delivery";
inline constexpr std::string_view kMetrics = "metrics";

// Each entry of `targets`.
namespace target {
inline constexpr std::string_view kEndpoint = "endpoint";
inline constexpr std::string_view kExpectCode = "expectCode";
inline constexpr std::string_view kHeaders = "headers";
inline constexpr std::string_view kEvents = "events";
inline constexpr std::string_view kSigning = "signing";
inline constexpr std::string_view kCircuitBreaker = "circuitBreaker";
inline constexpr std::string_view kRateLimit = "rateLimit";
inline constexpr std::string_view kMaxInFlight = "maxInFlight";
inline constexpr std::string_view kOrdered = "ordered";
inline constexpr std::string_view kHonorRetryAfter = "honorRetryAfter";
inline constexpr std::string_view kRetryWaits = "retryWaits";
}  // namespace target

// A target's `signing`.
namespace signing {
inline constexpr std::string_view kSecret = "secret";
inline constexpr std::string_view kSecrets = "secrets";
inline constexpr std::string_view kSecretEnv = "secretEnv";
}  // namespace signing

// A target's `circuitBreaker`.
namespace breaker {
inline constexpr std::string_view kFailures = "failures";
inline constexpr std::string_view kCoolOff = "coolOff";
}  // namespace breaker

// A target's `rateLimit`.
namespace rate {
inline constexpr std::string_view kPerSecond = "perSecond";
inline constexpr std::string_view kBurst = "burst";
}  // namespace rate

// `rabbitmq`.
namespace rabbitmq {
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kPass = "pass";
inline constexpr std::string_view kUrl = "url";
inline constexpr std::string_view kNodes = "nodes";
inline constexpr std::string_view kDeadLetters = "deadLetters";
inline constexpr std::string_view kQueueType = "queueType";
inline constexpr std::string_view kPublisher = "publisher";
inline constexpr std::string_view kHoldLimit = "holdLimit";
inline constexpr std::string_view kTls = "tls";
}  // namespace rabbitmq

// `rabbitmq.tls`.
namespace tls {
inline constexpr std::string_view kEnabled = "enabled";
inline constexpr std::string_view kCaFile = "caFile";
inline constexpr std::string_view kCertFile = "certFile";
inline constexpr std::string_view kKeyFile = "keyFile";
inline constexpr std::string_view kServerName = "serverName";
inline constexpr std::string_view kVerify = "verify";
}  // namespace tls

// `delivery`.
namespace delivery {
inline constexpr std::string_view kRetries = "retries";
inline constexpr std::string_view kWorkers = "workers";
inline constexpr std::string_view kHeldDeliveries = "heldDeliveries";
inline constexpr std::string_view kBlockPrivateNetworks = "blockPrivateNetworks";
inline constexpr std::string_view kAllowNetworks = "allowNetworks";
}  // namespace delivery

// `metrics`.
namespace metrics {
inline constexpr std::string_view kListen = "listen";
}  // namespace metrics

}  // namespace config_key

struct ConfigSection;

// One key of a mapping. `section` is the mapping of known keys that the value holds (for a
// `sequence` key, each entry of the sequence); null when the value is anything else (a
// scalar, a sequence of scalars, a mapping of free names such as `headers`).
struct ConfigKey {
  std::string_view name;
  const ConfigSection* section = nullptr;
  bool sequence = false;
};

// A mapping of the file: every key it knows, in the order the man page documents them.
struct ConfigSection {
  std::span<const ConfigKey> keys;
  // Its keys and values may be secrets (`signing`): messages show no text of it that is not
  // near one of its known keys.
  bool may_hold_secrets = false;

  // The known key named exactly `name` (case matters), or null.
  const ConfigKey* Find(std::string_view name) const;
};

// The top-level mapping; every other section is reached from it.
const ConfigSection& ConfigRootSection();

// Every key of the table with its full path, parents before their keys: "targets",
// "targets[].endpoint", ..., "targets[].circuitBreaker.failures", ..., "rabbitmq.user", ...
std::vector<std::string> ConfigKeyPaths();

// "<section>.<key>", the name by which messages give a key of a section
// ("delivery.workers", "circuitBreaker.failures").
std::string DottedKey(std::string_view section, std::string_view key);

}  // namespace whk
