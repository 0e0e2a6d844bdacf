// Config and Target: the decoded webhooks.yaml, read once at start-up, read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "metrics/listen_address.h"
#include "webhooks/message.h"
#include "webhooks/signing.h"

namespace whk {

// One webhook target.
struct Target {
  std::string Endpoint;
  std::optional<HeaderMap> Headers;  // none when the file gives no headers mapping
  int64_t ExpectCode = 0;
  std::vector<std::string> Events;
  // `signing:` (opt-in): `secret` (one text), `secrets` (a sequence) and `secretEnv` (the
  // name of an environment variable holding one or more space-separated secrets), each secret
  // "whsec_" + base64 of the key bytes; all the keys given, in that order. None: unsigned.
  std::optional<SigningKeys> Signing;

  bool operator==(const Target&) const = default;
};

// How our queues are declared (`rabbitmq.queueType`): classic queues with an empty argument
// table (the default), or quorum queues (x-queue-type "quorum"), replicated in a cluster.
enum class BrokerQueueType { kClassic, kQuorum };

// How SendMessage reaches the broker (`rabbitmq.publisher`).
enum class PublisherMode {
  kPerJob,  // "per-job", the default: a connection of its own for every job
  kShared,  // "shared": one long-lived connection and channel for every call
};

// The `rabbitmq` section: broker credentials and address, copied verbatim, and the options.
struct RabbitMQSettings {
  // Every member has an initializer, so that initializer lists naming only the first ones
  // stay complete.
  std::string User{};
  std::string Pass{};
  std::string URL{};
  // `nodes`: "host:port" texts tried in order on every connection, in place of the host and
  // port of URL (URL's path, the virtual host, still applies). Empty: URL alone.
  std::vector<std::string> Nodes{};
  // `deadLetters`: a discarded job goes to the queue "eventos_webhooks.dead".
  bool DeadLetters = false;
  BrokerQueueType QueueType = BrokerQueueType::kClassic;
  PublisherMode Publisher = PublisherMode::kPerJob;

  bool operator==(const RabbitMQSettings&) const = default;
};

// Where retry waits happen (`delivery.retries`): `inline` holds a wait in the consumer
// while the delivery may safely stay unacknowledged and moves longer ones to a delay queue;
// `queue` moves every wait to a delay queue.
enum class RetryMode { kInline, kQueue };

// Bounds of `delivery.workers`.
inline constexpr int kMinDeliveryWorkers = 1;
inline constexpr int kMaxDeliveryWorkers = 64;

// The `delivery` section.
struct DeliveryOptions {
  RetryMode Retries = RetryMode::kInline;
  int Workers = 1;  // `workers`: jobs in flight at once; 1 takes one job at a time

  bool operator==(const DeliveryOptions&) const = default;
};

// The `metrics` section (opt-in): `listen` is where the Prometheus endpoint listens.
struct MetricsSettings {
  ListenAddress Listen{};

  bool operator==(const MetricsSettings&) const = default;
};

struct Config {
  std::vector<Target> Targets{};
  RabbitMQSettings RabbitMQ{};
  DeliveryOptions Delivery{};
  std::optional<MetricsSettings> Metrics{};  // none: no metrics are kept or served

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
//  - a bad value of `rabbitmq.nodes`, `rabbitmq.deadLetters`, `rabbitmq.queueType`,
//    `rabbitmq.publisher`, `delivery.retries` or `delivery.workers` is a problem "line N: invalid
//    value <tag> `value` for <key>: want <what the key takes>";
//  - values of the opt-in keys that cannot be used (a malformed signing secret, an unset
//    secret variable, an unknown metrics address) are problems too, reading
//    "line N: <key path>: <reason>"; they never show a secret;
//  - syntax problems give "yaml: line N: <description>".
// Never throws; time and memory are bounded by the input size limit and an alias limit.
// With `read_secrets` false (tools that only need the broker settings), `signing` sections
// are skipped entirely: no secret is read and no variable is looked up.
Result<Config> DecodeConfig(std::string_view yaml, bool read_secrets = true);

}  // namespace whk
