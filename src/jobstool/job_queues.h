// JobQueues: what the operator's command does on the broker: counts, looking at jobs without
// taking them, replaying and purging dead jobs. Never creates a queue, except an ordered queue
// that a replay sends a job to (declared as the plugin declares it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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
  QueueFigures waiting;               // eventos_webhooks
  std::vector<QueueFigures> delays;   // eventos_webhooks.delay.<ms>, one per retry wait
  QueueFigures dead;                  // eventos_webhooks.dead
  std::vector<QueueFigures> ordered;  // the ordered queues asked for, in their order
};

// What a replay moved: in all, and how many to each queue.
struct ReplayCounts {
  uint32_t total = 0;
  std::map<std::string, uint32_t, std::less<>> by_queue;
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

  // The figures of the job, delay and dead queues, and of each of `ordered` (queue names).
  Result<JobStats> Stats(const std::vector<std::string>& ordered = {});

  // Up to `limit` jobs of `queue` from its head, left on the queue: they are received
  // without acknowledgement and handed back when the channel closes (they come back marked
  // as redelivered, in their order). An ordered queue hands its jobs to one consumer at a time:
  // while a plugin process is that consumer, nothing is shown, and that is an error saying so
  // (the jobs are never taken from under it, which would let later jobs pass them).
  Result<std::vector<StoredJob>> Peek(std::string_view queue, uint32_t limit);

  // True when only the head job of `queue` can be looked at without changing the queue's
  // order, and Peek then returns at most one job: an ordered quorum queue. A quorum queue takes
  // back the jobs of a closed channel in no fixed order (seen on RabbitMQ 3.10); one job alone
  // comes back at the head.
  bool HeadOnly(std::string_view queue) const;

  // Moves the dead jobs for which `route` names a queue back to that queue (the job queue, or
  // an ordered queue, which is declared first as the plugin declares it); the others stay dead.
  // Copies are published persistent and mandatory; the dead letter is acknowledged only once
  // the broker confirmed the copy, so a failure midway loses nothing: the job is in the dead
  // queue, or also in its queue. A copy the broker refuses ends the replay with its error, as
  // does a broker failure midway; every such error says how many jobs were replayed.
  // `progress` is called after each job looked at with (looked at, total).
  Result<ReplayCounts> Replay(
      const std::function<std::optional<std::string>(const StoredJob&)>& route,
      const std::function<void(uint32_t, uint32_t)>& progress);

  // Empties the dead queue in one broker operation; returns how many jobs were dropped.
  // `progress`, when given, is called with (0, jobs counted before) once the queue was counted
  // and with (dropped, the larger of both) once the purge is done.
  Result<uint32_t> PurgeDead(const std::function<void(uint32_t, uint32_t)>& progress = {});

 private:
  JobQueues(std::unique_ptr<BrokerConnection> connection, BrokerDialer dial, BrokerQueueType type)
      : connection_(std::move(connection)), replays_(std::move(dial)), type_(type) {}
  Result<QueueFigures> Figures(std::string_view queue);

  std::unique_ptr<BrokerConnection> connection_;
  KeptChannel replays_;
  const BrokerQueueType type_;  // how an ordered queue that a replay sends to is declared
};

}  // namespace whk
