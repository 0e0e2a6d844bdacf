// RabbitMQ: the MessageBroker over the job queue "eventos_webhooks": the publisher chosen by
// `rabbitmq.publisher` and the job-queue consumer, with the plugin's log lines and jobs.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "jobqueue/consumer.h"
#include "jobqueue/publisher.h"
#include "jobqueue/timings.h"
#include "metrics/metrics.h"
#include "queue/broker_address.h"
#include "webhooks/config.h"
#include "webhooks/day_log.h"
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

  // Waits cycle_wait, runs one consumer cycle, and repeats forever.
  [[noreturn]] void ReceiveMessages(const MessageHandler& handler) override;

  [[noreturn]] void ReceiveJobs(JobAttempts& jobs) override;

  // The same loop, ending once `stop` is requested (checked during every wait).
  void ReceiveMessagesUntil(const MessageHandler& handler, std::stop_token stop);
  void ReceiveJobsUntil(JobAttempts& jobs, std::stop_token stop);

  // One consumer cycle (JobConsumer::RunCycle), each attempt decoding the job and calling
  // `handler`: "Failed to unmarshal json: " for a job that does not decode (dropped),
  // "Enviando evento <id>" before attempt 1, "Evento <id> Enviado correctamente" on success,
  // "Failed to do webhook: event: <id> Attempt <n>: <error>" on failure, and after the last
  // attempt "Discarted event: <id>".
  void RunConsumerCycle(const MessageHandler& handler, std::stop_token stop = {});
  // The same with JobAttempts: a deferred attempt is logged by nobody and goes to a delay queue
  // (no "Enviando evento" line until it is made); the lines of the result are logged; a target
  // with a schedule of its own is retried on it.
  void RunJobCycle(JobAttempts& jobs, std::stop_token stop = {});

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
