// Publisher: how a job reaches the job queue, chosen once at start-up (`rabbitmq.publisher`).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "jobqueue/broker_nodes.h"
#include "jobqueue/settings.h"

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
  virtual Error Publish(std::string_view body, Clock::time_point deadline) = 0;
};

// "per-job": every call dials, declares the job queue, publishes with confirms and closes.
// "shared": every call goes over one KeptChannel on which the job queue was declared; its
// publishes are mandatory, so a job no queue takes (the job queue was deleted) fails its call
// instead of being confirmed and dropped. Concurrent calls are published together and share one
// confirm wait; a failed wait fails every call of that batch.
std::unique_ptr<Publisher> MakePublisher(const RabbitMQSettings& settings, BrokerDialer dial);

}  // namespace whk
