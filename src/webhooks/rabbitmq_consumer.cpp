// The consuming half of RabbitMQ: consumer cycles, one delivery with its retries, and the
// moves of a job to a delay queue or the dead queue.
#include <stdexcept>
#include <string>
#include <utility>

#include "base/time_format.h"
#include "queue/broker_error.h"
#include "queue/consumer_tag.h"
#include "webhooks/copy_channel.h"
#include "webhooks/delivery_workers.h"
#include "webhooks/job_queues.h"
#include "webhooks/message.h"
#include "webhooks/rabbitmq.h"

namespace whk {
namespace {

// A failure that escaped a worker's job, carried to the cycle's panic guard.
class WorkerPanic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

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
  const int workers = delivery_.Workers;
  if (Error error = channel->Qos(/*prefetch_size=*/0, static_cast<uint16_t>(workers),
                                 /*global=*/false)) {
    log_->LogError(Error::Wrap("Failed to set QoS rabbitmq: ", error).text());
    return;
  }
  Result<std::string> consumer = channel->Consume(*queue, NextConsumerTag());
  if (!consumer.ok()) {
    log_->LogError(
        Error::Wrap("Failed to register a consumer rabbitmq: ", consumer.error()).text());
    return;
  }
  if (workers > 1) return ConsumeInParallel(*channel, handler, stop);
  BrokerChannel& ch = *channel;
  // Jobs moved to a delay queue or the dead queue go over a channel of their own, opened at the
  // first move; the original is acknowledged only once the broker confirmed the copy.
  CopyChannel copies([this] { return Dial(); });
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
    const uint64_t tag = delivery->delivery_tag;
    const DeliveryRoute route{[&ch, tag] { ch.Ack(tag).IgnoreError(); }, &copies};
    if (!HandleDelivery(route, *delivery, handler, stop)) return;
    if (stop.stop_requested()) return;
  }
}

void RabbitMQ::ConsumeInParallel(BrokerChannel& channel, const MessageHandler& handler,
                                 std::stop_token stop) {
  // The copies' channel is opened before any job is taken, so that a broker that cannot give
  // one ends the cycle before anything was delivered.
  CopyChannel copies([this] { return Dial(); });
  if (Error error = copies.Open()) {
    log_->LogError(error.text());
    return;
  }
  const WorkersOutcome outcome = ConsumeWithWorkers(
      channel, delivery_.Workers,
      [&](const Delivery& delivery, const DeliveryAck& ack, std::stop_token job_stop) {
        return HandleDelivery(DeliveryRoute{ack, &copies}, delivery, handler, job_stop);
      },
      stop);
  if (outcome.panic) throw WorkerPanic(*outcome.panic);
  if (IsFrameTooLargeError(outcome.stream_end)) {
    log_->LogError(Error::Wrap("Failed to receive message rabbitmq: ", outcome.stream_end).text());
  }
}

bool RabbitMQ::HandleDelivery(const DeliveryRoute& route, const Delivery& delivery,
                              const MessageHandler& handler, std::stop_token stop) {
  const auto received = env_.SteadyNow();
  // The acknowledgement's own error is ignored: the channel may have closed meanwhile, and
  // then the broker hands the job out again.
  const auto& ack = route.ack;
  // Counts the job in flight from here until this function returns.
  struct InFlight {
    Metrics* metrics;
    explicit InFlight(Metrics* m) : metrics(m) {
      if (metrics) metrics->JobStarted();
    }
    ~InFlight() {
      if (metrics) metrics->JobFinished();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
  } in_flight(metrics_.get());
  Result<Message> message = DecodeMessage(delivery.body);
  if (!message.ok()) {
    log_->LogError("Failed to unmarshal json: " + message.error().text());
    if (metrics_) metrics_->JobDiscarded();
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
      if (metrics_) metrics_->JobDiscarded();
      if (settings_.DeadLetters) {
        if (Error stored = StoreDeadLetter(route, delivery, attempt, error)) {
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
      const Error moved = MoveToDelayQueue(route, delivery, attempt + 1, wait);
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

Error RabbitMQ::MoveToDelayQueue(const DeliveryRoute& route, const Delivery& delivery,
                                 int next_attempt, std::chrono::milliseconds wait) {
  return route.copies->Use([&](BrokerChannel& channel) -> Error {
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
  });
}

Error RabbitMQ::StoreDeadLetter(const DeliveryRoute& route, const Delivery& delivery, int attempts,
                                const Error& last_error) {
  return route.copies->Use([&](BrokerChannel& channel) -> Error {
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
  });
}

}  // namespace whk
