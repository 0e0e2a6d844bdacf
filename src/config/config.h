// Config and Target: the decoded webhooks.yaml, read once at start-up, read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/signing_keys.h"
#include "config/target_settings.h"
#include "http/address_guard.h"
#include "jobqueue/settings.h"
#include "metrics/listen_address.h"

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
  // Protections of the endpoint (opt-in): `circuitBreaker`, `rateLimit` and `maxInFlight`.
  ProtectionSettings Protection{};
  // `honorRetryAfter` (opt-in): a 429 or 503 answer's Retry-After delays the next attempt.
  bool HonorRetryAfter = false;
  // `retryWaits` (opt-in): the waits between this target's attempts; none: the default
  // schedule.
  std::optional<std::vector<std::chrono::milliseconds>> RetryWaits{};
  // `ordered` (opt-in): the endpoint's jobs reach it in the order their host calls were
  // answered, through a queue of the endpoint's own (Delivery.OrderedQueues).
  bool Ordered = false;

  bool operator==(const Target&) const = default;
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
  // `delivery.blockPrivateNetworks: true` (opt-in) with the networks of
  // `delivery.allowNetworks`; none: deliveries connect to any address.
  std::optional<AddressGuard> Guard{};
  std::optional<MetricsSettings> Metrics{};  // none: no metrics are kept or served

  bool operator==(const Config&) const = default;
};

// Largest configuration text DecodeConfig accepts; longer texts fail with
// "yaml: input larger than 4194304 bytes".
inline constexpr size_t kMaxConfigBytes = size_t{4} << 20;

// Decodes the YAML text of webhooks.yaml. The error text is what follows
// "No se pudo decodificar la configuración: " in the start-up message:
//  - only the first document is read; no document at all gives "EOF";
//  - keys match exactly (`expectCode`, all others lower case) against the names of
//    config_keys.h; other keys are ignored silently (check-config warns about them);
//  - text fields take any scalar as written; `expectCode` takes an integer or a float cut
//    towards zero; null or empty values leave zero values;
//  - type problems and repeated keys are collected in document order and reported as
//    "yaml: unmarshal errors:\n  <problem>\n  <problem>...", each problem reading
//    "line N: cannot unmarshal !!tag `value` into <type>" or
//    "line N: mapping key \"key\" already defined at line M";
//  - a bad value of `rabbitmq.nodes`, `rabbitmq.deadLetters`, `rabbitmq.queueType`,
//    `rabbitmq.publisher`, `rabbitmq.holdLimit`, `delivery.retries`, `delivery.workers`,
//    `delivery.heldDeliveries`, `delivery.blockPrivateNetworks`, `delivery.allowNetworks`
//    (each entry), or of a target's `circuitBreaker`, `rateLimit`, `maxInFlight`,
//    `honorRetryAfter`, `retryWaits` or `ordered` (named with their field, e.g.
//    `circuitBreaker.failures`) is a problem
//    "line N: invalid value <tag> `value` for <key>: want <what the key takes>";
//  - an ordered target on quorum queues whose jobs could not be held for their whole schedule
//    (see OrderedHoldProblem) is a problem "line N: ordered: <reason>", the reason naming the
//    earlier target whose settings apply when that target is not the first with its endpoint;
//  - values of the opt-in keys that cannot be used (a malformed signing secret, an unset
//    secret variable, an unknown metrics address) are problems too, reading
//    "line N: <key path>: <reason>"; they never show a secret;
//  - syntax problems give "yaml: line N: <description>".
// Never throws; time and memory are bounded by the input size limit and an alias limit.
// With `read_secrets` false (tools that only need the broker settings), `signing` sections
// are skipped entirely: no secret is read and no variable is looked up.
Result<Config> DecodeConfig(std::string_view yaml, bool read_secrets = true);

// Why an ordered endpoint delivered with `target`'s settings (those of the first target that
// names it) cannot be served on the configured queues, or none. A classic queue takes a job
// handed back at the end of its hold in its place, so any schedule works there; a quorum queue
// puts it behind the others, so the job must be held for its whole schedule within the hold
// limit, and there may be no circuit breaker (its cool-offs have no bound the schedule knows).
// The whole schedule is kAttemptAllowance plus the retry waits, and with a rate limit of
// token interval T = 1/perSecond: T before the first attempt and each retry wait W as max(W, T).
std::optional<std::string> OrderedHoldProblem(const Target& target,
                                              const RabbitMQSettings& rabbitmq);

}  // namespace whk
