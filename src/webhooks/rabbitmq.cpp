#include "webhooks/rabbitmq.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "jobqueue/broker_nodes.h"
#include "webhooks/dead_letter_text.h"
#include "webhooks/message.h"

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

namespace {

// The job as the plugin's JobAttempts takes it: decoded once when the consumer takes the
// delivery, with its target's schedule and the stored bytes; each attempt writes its day-file
// lines.
class MessageJob final : public TakenJob {
 public:
  MessageJob(JobAttempts& jobs, const DayLog& log, const Delivery& delivery)
      : jobs_(jobs), log_(log), message_(DecodeMessage(delivery.body)) {
    if (!message_.ok()) return;
    lane_ = message_->Endpoint;
    stored_ = delivery.body;
    if (jobs_.HasOwnSchedules()) waits_ = jobs_.RetryWaitsFor(*message_);
  }

  const std::string& Lane() const override { return lane_; }
  const std::vector<std::chrono::milliseconds>* RetryWaits() const override {
    return waits_ ? &*waits_ : nullptr;
  }

  JobOutcome Attempt(int attempt, bool last) override {
    if (!message_.ok()) {
      log_.LogError("Failed to unmarshal json: " + message_.error().text());
      return JobOutcome::Dropped();
    }
    const std::string& id = message_->IDEvento;
    const AttemptResult result = jobs_.Attempt(
        id, *message_,
        [&] {
          // A job back from a delay queue was announced when it arrived the first time.
          if (attempt == 1) log_.LogReceiveMessage("Enviando evento " + id);
        },
        stored_);
    for (const std::string& line : result.error_lines) log_.LogError(line);
    for (const std::string& line : result.info_lines) log_.LogReceiveMessage(line);
    if (result.deferred) return JobOutcome::Deferred(*result.deferred, result.deferred_moment);
    if (!result.error) {
      log_.LogReceiveMessage("Evento " + id + " Enviado correctamente");
      return JobOutcome::Delivered();
    }
    log_.LogError("Failed to do webhook: event: " + id + " Attempt " + std::to_string(attempt) +
                  ": " + result.error.text());
    if (last) log_.LogError("Discarted event: " + id);
    return JobOutcome::Failed(Error::New(DeadLetterErrorText(result.error.text())),
                              result.retry_after);
  }

 private:
  JobAttempts& jobs_;
  const DayLog& log_;
  const Result<Message> message_;
  std::string lane_;
  std::string stored_;
  std::optional<std::vector<std::chrono::milliseconds>> waits_;
};

class MessageJobs final : public JobHandler {
 public:
  MessageJobs(JobAttempts& jobs, const DayLog& log) : jobs_(jobs), log_(log) {}

  std::unique_ptr<TakenJob> Take(const Delivery& delivery) override {
    return std::make_unique<MessageJob>(jobs_, log_, delivery);
  }
  bool HasLimits() const override { return jobs_.HasLimits(); }

 private:
  JobAttempts& jobs_;
  const DayLog& log_;
};

}  // namespace

RabbitMQ::RabbitMQ(RabbitMQSettings settings, Env& env, std::shared_ptr<const DayLog> log,
                   RabbitMQTimings timings, DeliveryOptions delivery,
                   std::shared_ptr<Metrics> metrics)
    : settings_(std::move(settings)),
      log_(std::move(log)),
      consumer_log_(std::make_unique<Log>(log_)),
      call_timeout_(timings.dial.call_timeout),
      publisher_(MakePublisher(settings_, NodesDialer(settings_, timings.dial))),
      consumer_(settings_, delivery, env, *consumer_log_, timings, std::move(metrics)) {}

RabbitMQ::~RabbitMQ() = default;

BrokerAddress RabbitMQ::Address() const { return BrokerAddresses(settings_).front(); }

Error RabbitMQ::SendMessage(std::string_view name, std::string_view body) {
  return SendMessageWithin(name, body, std::chrono::steady_clock::now() + call_timeout_);
}

Error RabbitMQ::SendMessageWithin(std::string_view name, std::string_view body,
                                  std::chrono::steady_clock::time_point deadline) {
  const std::string id(name);
  log_->LogSendMessage("Enviando un mensaje a la cola " + id);
  if (Error error = publisher_->Publish(body, deadline)) {
    log_->LogError(error.text());
    return error;
  }
  log_->LogSendMessage("Mensaje publicado " + id);
  return Error();
}

void RabbitMQ::ReceiveMessages(const MessageHandler& handler) {
  ReceiveMessagesUntil(handler, std::stop_token());
  std::abort();  // a token that can never be stopped never ends the loop
}

void RabbitMQ::ReceiveJobs(JobAttempts& jobs) {
  ReceiveJobsUntil(jobs, std::stop_token());
  std::abort();  // a token that can never be stopped never ends the loop
}

void RabbitMQ::ReceiveMessagesUntil(const MessageHandler& handler, std::stop_token stop) {
  HandlerAttempts attempts(handler);
  ReceiveJobsUntil(attempts, stop);
}

void RabbitMQ::ReceiveJobsUntil(JobAttempts& jobs, std::stop_token stop) {
  MessageJobs handler(jobs, *log_);
  consumer_.RunUntil(handler, stop);
}

void RabbitMQ::RunConsumerCycle(const MessageHandler& handler, std::stop_token stop) {
  HandlerAttempts attempts(handler);
  RunJobCycle(attempts, stop);
}

void RabbitMQ::RunJobCycle(JobAttempts& jobs, std::stop_token stop) {
  MessageJobs handler(jobs, *log_);
  consumer_.RunCycle(handler, stop);
}

}  // namespace whk
