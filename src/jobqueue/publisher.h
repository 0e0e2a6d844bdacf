// Publisher: how a job reaches the job queue, chosen once at start-up (`rabbitmq.publisher`).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jobqueue/broker_nodes.h"
#include "jobqueue/settings.h"
#include "queue/broker_channel.h"

namespace whk {

class Publisher {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Publisher() = default;

  // Puts `body` on the job queue as one persistent "text/plain" message through the default
  // exchange. None only once the broker confirmed it. Every broker wait after connecting ends
  // by `deadline` (the caller's whole call shares it). Errors read "Failed to dial rabbitmq: ",
  // "Failed to open channel rabbitmq: ", "Failed to declare queue rabbitmq: " or "Failed to
  // publish message rabbitmq: " + the cause. Safe to call from several threads at once.
  Error Publish(std::string_view body, Clock::time_point deadline) {
    return PublishTo(kJobQueueName, body, deadline);
  }
  // The same to `queue`: the job queue or one of the ordered queues the publisher was made
  // with (declared with their own arguments).
  virtual Error PublishTo(std::string_view queue, std::string_view body,
                          Clock::time_point deadline) = 0;
};

// "per-job": every call dials, declares its queue, publishes with confirms and closes.
// "shared": every call goes over one KeptChannel on which the job queue and every queue of
// `ordered_queues` were declared; its
// publishes are mandatory, so a job no queue takes (the job queue was deleted) fails its call
// instead of being confirmed and dropped. Concurrent calls are published together and share one
// confirm wait; a failed wait fails every call of that batch.
std::unique_ptr<Publisher> MakePublisher(const RabbitMQSettings& settings, BrokerDialer dial,
                                         std::vector<std::string> ordered_queues = {});

}  // namespace whk
