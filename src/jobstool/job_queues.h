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
#include "jobqueue/broker_nodes.h"
#include "jobqueue/kept_channel.h"
#include "jobqueue/queue_names.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"

namespace whk {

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

// One connection to the broker for the life of the object (to the first node that answers,
// as the plugin dials); every operation runs on a channel of its own, so a refusal (such as a
// missing queue) never spoils the next one. Replayed jobs are published over a KeptChannel.
// Errors read "<step>: <cause>" and never show the password.
class JobQueues {
 public:
  static Result<std::unique_ptr<JobQueues>> Connect(const RabbitMQSettings& settings,
                                                    const DialSettings& dial = DialSettings());
  ~JobQueues();

  Result<JobStats> Stats();

  // Up to `limit` jobs of `queue` from its head, left on the queue: they are received
  // without acknowledgement and handed back when the channel closes (they come back marked
  // as redelivered, in their order).
  Result<std::vector<StoredJob>> Peek(std::string_view queue, uint32_t limit);

  // Moves the dead jobs for which `select` is true back to the job queue (published persistent
  // and mandatory; the dead letter is acknowledged only once the broker confirmed the copy, so a
  // failure midway loses nothing: the job is in the dead queue, or also in the job queue); the
  // others stay dead. A copy the broker refuses ends the replay with its error, as does a
  // broker failure midway; every such error says how many jobs were replayed. `progress` is
  // called after each job looked at with (looked at, total). Returns how many moved.
  Result<uint32_t> Replay(const std::function<bool(const StoredJob&)>& select,
                          const std::function<void(uint32_t, uint32_t)>& progress);

  // Empties the dead queue in one broker operation; returns how many jobs were dropped.
  // `progress`, when given, is called with (0, jobs counted before) once the queue was counted
  // and with (dropped, the larger of both) once the purge is done.
  Result<uint32_t> PurgeDead(const std::function<void(uint32_t, uint32_t)>& progress = {});

 private:
  JobQueues(std::unique_ptr<BrokerConnection> connection, BrokerDialer dial)
      : connection_(std::move(connection)), replays_(std::move(dial)) {}
  Result<QueueFigures> Figures(std::string_view queue);

  std::unique_ptr<BrokerConnection> connection_;
  KeptChannel replays_;
};

}  // namespace whk
