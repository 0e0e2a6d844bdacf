// RabbitMQ: the MessageBroker over the job queue "eventos_webhooks": the publisher chosen by
// `rabbitmq.publisher` and the job-queue consumer, with the plugin's log lines and jobs.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "config/config.h"
#include "delivery/day_log.h"
#include "jobqueue/consumer.h"
#include "jobqueue/publisher.h"
#include "jobqueue/timings.h"
#include "metrics/metrics.h"
#include "queue/broker_address.h"
#include "webhooks/message_broker.h"

namespace whk {

using RabbitMQTimings = JobQueueTimings;

// Holds only read-only settings: SendMessage may run on several threads at once; the consumer
// runs on one thread (plus its workers). Both write their activity to `log`. Every wait goes
// through `env`, which must outlive the component. With `metrics`, the consumer counts jobs in
// flight and discarded jobs there.
class RabbitMQ final : public MessageBroker {
 public:
  RabbitMQ(RabbitMQSettings settings, Env& env, std::shared_ptr<const DayLog> log,
           RabbitMQTimings timings = RabbitMQTimings(), DeliveryOptions delivery = {},
           std::shared_ptr<Metrics> metrics = nullptr);
  ~RabbitMQ() override;

  // Publishes `body` as one job (Publisher::Publish), with "Enviando un mensaje a la cola " +
  // name before and "Mensaje publicado " + name after in the info log, or the error in the
  // error log. The broker waits of the call end by dial.call_timeout from now.
  Error SendMessage(std::string_view name, std::string_view body) override;
  // The same, with the broker waits ending by `deadline` (the host call's).
  Error SendMessageWithin(std::string_view name, std::string_view body,
                          std::chrono::steady_clock::time_point deadline) override;
  // The same to `queue` (the job queue or one of delivery.OrderedQueues).
  Error SendJobWithin(std::string_view name, std::string_view queue, std::string_view body,
                      std::chrono::steady_clock::time_point deadline) override;

  // Waits cycle_wait, runs one consumer cycle (JobConsumer::RunCycle) with `jobs`, and repeats
  // forever.
  [[noreturn]] void ReceiveJobs(JobHandler& jobs) override;
  // The same loop, ending once `stop` is requested (checked during every wait).
  void ReceiveJobsUntil(JobHandler& jobs, std::stop_token stop);
  // One consumer cycle.
  void RunJobCycle(JobHandler& jobs, std::stop_token stop = {});

  // Where its lines go.
  const std::shared_ptr<const DayLog>& log() const { return log_; }

  // The first address tried (URL, or the first node).
  BrokerAddress Address() const;

 private:
  class Log;
  const RabbitMQSettings settings_;
  const std::shared_ptr<const DayLog> log_;
  const std::unique_ptr<Log> consumer_log_;
  const std::chrono::milliseconds call_timeout_;
  const std::unique_ptr<Publisher> publisher_;
  JobConsumer consumer_;
};

}  // namespace whk
