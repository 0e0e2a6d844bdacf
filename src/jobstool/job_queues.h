// JobQueues: what the operator's command does on the broker: counts, looking at jobs without
// taking them, replaying and purging dead jobs. Never creates a queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "queue/broker_address.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"

namespace whk {

inline constexpr std::string_view kDeadQueueName = "eventos_webhooks.dead";
inline constexpr std::string_view kDelayQueuePrefix = "eventos_webhooks.delay.";

// One queue's figures; `exists` false when the broker has no such queue.
struct QueueFigures {
  std::string name;
  bool exists = false;
  uint32_t messages = 0;
  uint32_t consumers = 0;
};

struct JobStats {
  QueueFigures waiting;              // eventos_webhooks
  std::vector<QueueFigures> delays;  // eventos_webhooks.delay.<ms>, one per retry wait
  QueueFigures dead;                 // eventos_webhooks.dead
};

// One job as stored: its bytes and whether the broker had handed it out before.
struct StoredJob {
  std::string body;
  bool redelivered = false;
};

// One connection to the broker for the life of the object; every operation runs on a
// channel of its own, so a refusal (such as a missing queue) never spoils the next one.
// Errors read "<step>: <cause>" and never show the password.
class JobQueues {
 public:
  static Result<std::unique_ptr<JobQueues>> Connect(const BrokerAddress& address);
  ~JobQueues();

  Result<JobStats> Stats();

  // Up to `limit` jobs of `queue` from its head, left on the queue: they are received
  // without acknowledgement and handed back when the channel closes (they come back marked
  // as redelivered, in their order).
  Result<std::vector<StoredJob>> Peek(std::string_view queue, uint32_t limit);

  // Moves the dead jobs for which `select` is true back to the job queue (published
  // persistent, then acknowledged on the dead queue); the others stay dead. `progress` is
  // called after each job looked at with (looked at, total). Returns how many moved.
  Result<uint32_t> Replay(const std::function<bool(const StoredJob&)>& select,
                          const std::function<void(uint32_t, uint32_t)>& progress);

  // Empties the dead queue; returns how many jobs were dropped.
  Result<uint32_t> PurgeDead();

 private:
  explicit JobQueues(std::unique_ptr<BrokerConnection> connection)
      : connection_(std::move(connection)) {}
  Result<QueueFigures> Figures(std::string_view queue);

  std::unique_ptr<BrokerConnection> connection_;
};

}  // namespace whk
