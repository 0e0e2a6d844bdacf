/*
 * Sends webhook jobs to the broker and receives them through one object, with both directions
 * logging to the same day logs. The send calls narrow down to SendJobWithin, which fills in
 * nothing itself and publishes through publisher_. The receive calls hand the caller's handler and
 * stop token to consumer_, whose log lines come back through the Log adapter.
 */
#include "webhooks/rabbitmq.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "jobqueue/broker_nodes.h"

namespace whk {

// The consumer's own lines go to the day's logs: information to the receive log.
class RabbitMQ::Log final : public ConsumerLog {
 public:
  explicit Log(std::shared_ptr<const DayLog> log) : log_(std::move(log)) {}
  void Info(std::string_view text) const override { log_->LogReceiveMessage(text); }
  void Error(std::string_view text) const override { log_->LogError(text); }

 private:
  const std::shared_ptr<const DayLog> log_;
};

// The parameters settings and log are moved from first, so later initialisers read settings_ and
// log_. consumer_ is declared last and is therefore destroyed before the consumer_log_ it was
// given.
RabbitMQ::RabbitMQ(RabbitMQSettings settings, Env& env, std::shared_ptr<const DayLog> log,
                   RabbitMQTimings timings, DeliveryOptions delivery,
                   std::shared_ptr<Metrics> metrics)
    : settings_(std::move(settings)),
      log_(std::move(log)),
      consumer_log_(std::make_unique<Log>(log_)),
      call_timeout_(timings.dial.call_timeout),
      publisher_(
          MakePublisher(settings_, NodesDialer(settings_, timings.dial), delivery.OrderedQueues)),
      consumer_(settings_, delivery, env, *consumer_log_, timings, std::move(metrics)) {}

// Defined here because destroying the unique_ptr<Log> member needs the complete Log, which the
// header only declares.
RabbitMQ::~RabbitMQ() = default;

BrokerAddress RabbitMQ::Address() const { return BrokerAddresses(settings_).front(); }

Error RabbitMQ::SendMessage(std::string_view name, std::string_view body) {
  return SendMessageWithin(name, body, std::chrono::steady_clock::now() + call_timeout_);
}

Error RabbitMQ::SendMessageWithin(std::string_view name, std::string_view body,
                                  std::chrono::steady_clock::time_point deadline) {
  return SendJobWithin(name, kJobQueueName, body, deadline);
}

Error RabbitMQ::SendJobWithin(std::string_view name, std::string_view queue, std::string_view body,
                              std::chrono::steady_clock::time_point deadline) {
  // A std::string copy, since the + below does not accept a string_view.
  const std::string id(name);
  log_->LogSendMessage("Enviando un mensaje a la cola " + id);
  // An Error tests true on failure, so a failed send leaves the first info line and an error line,
  // without "Mensaje publicado".
  if (Error error = publisher_->PublishTo(queue, body, deadline)) {
    log_->LogError(error.text());
    return error;
  }
  log_->LogSendMessage("Mensaje publicado " + id);
  return Error();
}

void RabbitMQ::ReceiveJobs(JobHandler& jobs) {
  ReceiveJobsUntil(jobs, std::stop_token());
  // Returning from a [[noreturn]] function would be undefined behaviour.
  std::abort();  // a token that can never be stopped never ends the loop
}

void RabbitMQ::ReceiveJobsUntil(JobHandler& jobs, std::stop_token stop) {
  consumer_.RunUntil(jobs, stop);
}

// Drives the same consumer_ as the receive loop, so the two must not run at once on different
// threads.
void RabbitMQ::RunJobCycle(JobHandler& jobs, std::stop_token stop) {
  consumer_.RunCycle(jobs, stop);
}

}  // namespace whk
