// The consuming half of RabbitMQ: consumer cycles, one delivery with its retries, and the
// moves of a job to a delay queue or the dead queue.
#include <string>
#include <utility>

#include "base/time_format.h"
#include "queue/broker_error.h"
#include "queue/consumer_tag.h"
#include "webhooks/job_queues.h"
#include "webhooks/message.h"
#include "webhooks/rabbitmq.h"

namespace whk {

void RabbitMQ::CycleBody(const MessageHandler& handler, std::stop_token stop,
                         std::unique_ptr<BrokerConnection>& connection,
                         std::unique_ptr<BrokerChannel>& channel) {
  log_->LogReceiveMessage("Recibiendo mensajes");
  Result<std::unique_ptr<BrokerConnection>> dialed = Dial();
  if (!dialed.ok()) {
    log_->LogError(Error::Wrap("Failed to dial rabbitmq: ", dialed.error()).text());
    return;
  }
  connection = std::move(dialed).value();
  Result<std::unique_ptr<BrokerChannel>> opened = OpenBrokerChannel(*connection);
  if (!opened.ok()) {
    log_->LogError(Error::Wrap("Failed to open channel rabbitmq: ", opened.error()).text());
    return;
  }
  channel = std::move(opened).value();
  Result<std::string> queue = DeclareQueue(*channel);
  if (!queue.ok()) {
    log_->LogError(Error::Wrap("Failed to declare queue rabbitmq: ", queue.error()).text());
    return;
  }
  if (Error error = channel->Qos(/*prefetch_size=*/0, /*prefetch_count=*/1, /*global=*/false)) {
    log_->LogError(Error::Wrap("Failed to set QoS rabbitmq: ", error).text());
    return;
  }
  // Jobs moved to a delay queue or the dead queue are published on this channel; the
  // original is acknowledged only once the broker confirmed the copy.
  if (Error error = channel->SelectConfirms()) {
    log_->LogError(Error::Wrap("Failed to select confirms rabbitmq: ", error).text());
    return;
  }
  Result<std::string> consumer = channel->Consume(*queue, NextConsumerTag());
  if (!consumer.ok()) {
    log_->LogError(
        Error::Wrap("Failed to register a consumer rabbitmq: ", consumer.error()).text());
    return;
  }
  for (;;) {
    Result<Delivery> delivery = channel->NextDelivery(stop);
    if (!delivery.ok()) {
      // The delivery stream ended. A frame too large to take in ends every cycle the same
      // way and holds the queue up, so it is reported; other ends are routine.
      if (IsFrameTooLargeError(delivery.error())) {
        log_->LogError(
            Error::Wrap("Failed to receive message rabbitmq: ", delivery.error()).text());
      }
      return;
    }
    if (!HandleDelivery(*channel, *delivery, handler, stop)) return;
    if (stop.stop_requested()) return;
  }
}

bool RabbitMQ::HandleDelivery(BrokerChannel& channel, const Delivery& delivery,
                              const MessageHandler& handler, std::stop_token stop) {
  const auto received = env_.SteadyNow();
  // The acknowledgement's own error is ignored: the channel may have closed meanwhile, and
  // then the broker hands the job out again.
  const auto ack = [&] { channel.Ack(delivery.delivery_tag).IgnoreError(); };
  Result<Message> message = DecodeMessage(delivery.body);
  if (!message.ok()) {
    log_->LogError("Failed to unmarshal json: " + message.error().text());
    ack();
    return true;
  }
  const std::string& id = message->IDEvento;
  // A job back from a delay queue continues its schedule; it was announced when it arrived
  // the first time.
  const int first = FirstAttemptOf(delivery.headers, kDeliveryAttempts);
  if (first == 1) log_->LogReceiveMessage("Enviando evento " + id);
  for (int attempt = first;; ++attempt) {
    const Error error = handler(id, *message);
    if (!error) {
      log_->LogReceiveMessage("Evento " + id + " Enviado correctamente");
      ack();
      return true;
    }
    log_->LogError("Failed to do webhook: event: " + id + " Attempt " + std::to_string(attempt) +
                   ": " + error.text());
    if (attempt == kDeliveryAttempts) {
      log_->LogError("Discarted event: " + id);
      if (settings_.DeadLetters) {
        if (Error stored = StoreDeadLetter(channel, delivery, attempt, error)) {
          // Not acknowledged: the broker hands the job out again after this cycle.
          log_->LogError(Error::Wrap("Failed to dead-letter event rabbitmq: ", stored).text());
          return false;
        }
      }
      ack();
      return true;
    }
    const std::chrono::milliseconds wait = timings_.retry_waits[attempt - 1];
    const auto held =
        std::chrono::duration_cast<std::chrono::milliseconds>(env_.SteadyNow() - received);
    if (!HoldWaitInline(delivery_.Retries, timings_.hold, held, wait)) {
      const Error moved = MoveToDelayQueue(channel, delivery, attempt + 1, wait);
      if (!moved) {
        ack();
        return true;
      }
      // The job stays with us: wait here as before, and let the broker decide.
      log_->LogError(Error::Wrap("Failed to delay event rabbitmq: ", moved).text());
    }
    if (!env_.WaitFor(wait, stop)) return true;
  }
}

Error RabbitMQ::MoveToDelayQueue(BrokerChannel& channel, const Delivery& delivery, int next_attempt,
                                 std::chrono::milliseconds wait) {
  const std::string queue = DelayQueueName(wait);
  Result<QueueDeclaration> declared =
      channel.DeclareQueue(queue, /*passive=*/false, /*durable=*/true, /*exclusive=*/false,
                           /*auto_delete=*/false, DelayQueueArguments(wait, settings_.QueueType));
  if (!declared.ok()) return declared.error();
  PublishProperties properties;
  properties.content_type = std::string(kJobContentType);
  properties.delivery_mode = kPersistentDeliveryMode;
  properties.headers = {{std::string(kNextAttemptHeader), int64_t{next_attempt}}};
  if (Error error = channel.Publish("", queue, properties, delivery.body)) return error;
  return channel.WaitForConfirms();
}

Error RabbitMQ::StoreDeadLetter(BrokerChannel& channel, const Delivery& delivery, int attempts,
                                const Error& last_error) {
  Result<QueueDeclaration> declared = channel.DeclareQueue(
      kDeadQueueName, /*passive=*/false, /*durable=*/true,
      /*exclusive=*/false, /*auto_delete=*/false, JobQueueArguments(settings_.QueueType));
  if (!declared.ok()) return declared.error();
  PublishProperties properties;
  properties.content_type = std::string(kJobContentType);
  properties.delivery_mode = kPersistentDeliveryMode;
  properties.headers = {
      {std::string(kDeadAttemptsHeader), int64_t{attempts}},
      {std::string(kDeadLastErrorHeader), DeadLetterErrorText(last_error.text())},
      {std::string(kDeadFailedAtHeader), FormatRfc3339Local(env_.Now())},
  };
  if (Error error = channel.Publish("", kDeadQueueName, properties, delivery.body)) return error;
  return channel.WaitForConfirms();
}

}  // namespace whk
