// The job queues' settings as the operator gives them (the `rabbitmq` and `delivery` sections
// of the configuration), read once at start-up and read-only afterwards.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "queue/tls_settings.h"

namespace whk {

// How our queues are declared (`rabbitmq.queueType`): classic queues with an empty argument
// table (the default), or quorum queues (x-queue-type "quorum"), replicated in a cluster.
enum class BrokerQueueType { kClassic, kQuorum };

// How jobs reach the broker (`rabbitmq.publisher`).
enum class PublisherMode {
  kPerJob,  // "per-job", the default: a connection of its own for every job
  kShared,  // "shared": one long-lived connection and channel for every call
};

// Longest time one delivery may stay unacknowledged in the consumer while it waits for its
// next attempt. The broker closes the channel of a delivery left unacknowledged past its
// `consumer_timeout` (30 min by default) and hands the job out again from attempt 1, so a wait
// that would keep the delivery past this limit goes to a delay queue instead. 25 minutes keep
// the default schedule's waits of 60, 300 and 600 s inline (attempts 1 to 4 keep their order)
// and move only the 900 s wait. `rabbitmq.holdLimit` lowers it.
inline constexpr std::chrono::minutes kUnackedHoldLimit{25};
inline constexpr std::chrono::seconds kMinHoldLimit{1};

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
  // `holdLimit`: lowers kUnackedHoldLimit; from kMinHoldLimit to kUnackedHoldLimit. None: the
  // default.
  std::optional<std::chrono::milliseconds> HoldLimit{};
  // `tls` (or a `url` given as amqps://...): every connection over TLS. Off by default.
  BrokerTlsSettings Tls{};

  bool operator==(const RabbitMQSettings&) const = default;
};

// Where retry waits happen (`delivery.retries`): `inline` holds a wait in the consumer
// while the delivery may safely stay unacknowledged and moves longer ones to a delay queue;
// `queue` moves every wait to a delay queue.
enum class RetryMode { kInline, kQueue };

// Bounds of `delivery.workers`.
inline constexpr int kMinDeliveryWorkers = 1;
inline constexpr int kMaxDeliveryWorkers = 64;

// Bounds of `delivery.heldDeliveries`: deliveries the consumer holds unacknowledged at once
// (in attempts, in retry waits, or waiting in their target's lane). The upper bound keeps the
// consumer's memory and the broker's unacknowledged count small.
inline constexpr int kMinHeldDeliveries = 1;
inline constexpr int kMaxHeldDeliveries = 1000;

// The `delivery` section.
struct DeliveryOptions {
  RetryMode Retries = RetryMode::kInline;
  int Workers = 1;  // `workers`: jobs in flight at once; 1 takes one job at a time
  // `heldDeliveries`: 0 when not set (the consumer picks its default: the workers when no
  // target has a rate, in-flight or breaker limit, more when one has, so that the lanes of the
  // other targets have work while a limited target's jobs wait).
  int HeldDeliveries = 0;
  // The queues of the endpoints whose jobs keep their order (OrderedQueueName of each endpoint
  // that a target with `ordered: true` names), in the targets' order. Not a key of its own:
  // filled from the targets.
  std::vector<std::string> OrderedQueues{};

  bool operator==(const DeliveryOptions&) const = default;
};

}  // namespace whk
