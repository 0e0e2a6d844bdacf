#include "webhooks/rabbitmq.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "queue/broker_connection.h"
#include "queue/broker_error.h"
#include "queue/consumer_tag.h"
#include "webhooks/message.h"

namespace whk {
namespace {

constexpr std::string_view kJobContentType = "text/plain";
constexpr uint8_t kPersistentDeliveryMode = 2;

// Closes the channel, then the connection, whichever of them is set; results ignored.
void CloseInOrder(std::unique_ptr<BrokerChannel>& channel,
                  std::unique_ptr<BrokerConnection>& connection) {
  if (channel) CloseChannel(*channel).IgnoreError();
  if (connection) CloseConnection(*connection).IgnoreError();
  channel.reset();
  connection.reset();
}

}  // namespace

RabbitMQ::RabbitMQ(RabbitMQSettings settings, Env& env, std::shared_ptr<const DayLog> log,
                   RabbitMQTimings timings, std::shared_ptr<Metrics> metrics)
    : settings_(std::move(settings)),
      env_(env),
      log_(std::move(log)),
      timings_(std::move(timings)),
      metrics_(std::move(metrics)) {}

BrokerAddress RabbitMQ::Address() const {
  return BrokerAddress::Build(settings_.User, settings_.Pass, settings_.URL);
}

Error RabbitMQ::SendMessage(std::string_view name, std::string_view body) {
  const std::string id(name);
  log_->LogSendMessage("Enviando un mensaje a la cola " + id);
  std::unique_ptr<BrokerConnection> connection;
  std::unique_ptr<BrokerChannel> channel;
  // Logs the failure first, then closes whatever was opened.
  const auto fail = [&](std::string_view prefix, const Error& cause) {
    Error error = Error::Wrap(prefix, cause);
    log_->LogError(error.text());
    CloseInOrder(channel, connection);
    return error;
  };

  Result<std::unique_ptr<BrokerConnection>> dialed = DialBroker(Address(), timings_.dial);
  if (!dialed.ok()) return fail("Failed to dial rabbitmq: ", dialed.error());
  connection = std::move(dialed).value();
  Result<std::unique_ptr<BrokerChannel>> opened = OpenBrokerChannel(*connection);
  if (!opened.ok()) return fail("Failed to open channel rabbitmq: ", opened.error());
  channel = std::move(opened).value();
  Result<std::string> queue = DeclareJobQueue(*channel);
  if (!queue.ok()) return fail("Failed to declare queue rabbitmq: ", queue.error());

  PublishProperties properties;
  properties.content_type = std::string(kJobContentType);
  properties.delivery_mode = kPersistentDeliveryMode;
  if (Error error = channel->Publish("", *queue, properties, body)) {
    return fail("Failed to publish message rabbitmq: ", error);
  }
  // Once the frames are written the job counts as queued; close failures do not matter.
  log_->LogSendMessage("Mensaje publicado " + id);
  CloseInOrder(channel, connection);
  return Error();
}

void RabbitMQ::ReceiveMessages(const MessageHandler& handler) {
  ReceiveMessagesUntil(handler, std::stop_token());
  std::abort();  // a token that can never be stopped never ends the loop
}

void RabbitMQ::ReceiveMessagesUntil(const MessageHandler& handler, std::stop_token stop) {
  while (env_.WaitFor(timings_.cycle_wait, stop)) RunConsumerCycle(handler, stop);
}

void RabbitMQ::RunConsumerCycle(const MessageHandler& handler, std::stop_token stop) {
  std::unique_ptr<BrokerConnection> connection;
  std::unique_ptr<BrokerChannel> channel;
  bool panicked = false;
  std::string description;
  try {
    CycleBody(handler, stop, connection, channel);
  } catch (const std::exception& e) {
    panicked = true;
    description = e.what();
  } catch (...) {
    panicked = true;
    description = "unknown exception";
  }
  CloseInOrder(channel, connection);
  if (panicked) log_->LogError("PANIC: " + description);
}

void RabbitMQ::CycleBody(const MessageHandler& handler, std::stop_token stop,
                         std::unique_ptr<BrokerConnection>& connection,
                         std::unique_ptr<BrokerChannel>& channel) {
  log_->LogReceiveMessage("Recibiendo mensajes");
  Result<std::unique_ptr<BrokerConnection>> dialed = DialBroker(Address(), timings_.dial);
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
  Result<std::string> queue = DeclareJobQueue(*channel);
  if (!queue.ok()) {
    log_->LogError(Error::Wrap("Failed to declare queue rabbitmq: ", queue.error()).text());
    return;
  }
  if (Error error = channel->Qos(/*prefetch_size=*/0, /*prefetch_count=*/1, /*global=*/false)) {
    log_->LogError(Error::Wrap("Failed to set QoS rabbitmq: ", error).text());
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
    HandleDelivery(*channel, *delivery, handler, stop);
    if (stop.stop_requested()) return;
  }
}

void RabbitMQ::HandleDelivery(BrokerChannel& channel, const Delivery& delivery,
                              const MessageHandler& handler, std::stop_token stop) {
  // The acknowledgement's own error is ignored: the channel may have closed meanwhile, and
  // then the broker hands the job out again.
  const auto ack = [&] { channel.Ack(delivery.delivery_tag).IgnoreError(); };
  // Counts the job in flight from here until this function returns.
  struct InFlight {
    Metrics* metrics;
    explicit InFlight(Metrics* m) : metrics(m) {
      if (metrics) metrics->JobStarted();
    }
    ~InFlight() {
      if (metrics) metrics->JobFinished();
    }
  } in_flight(metrics_.get());
  Result<Message> message = DecodeMessage(delivery.body);
  if (!message.ok()) {
    log_->LogError("Failed to unmarshal json: " + message.error().text());
    if (metrics_) metrics_->JobDiscarded();
    ack();
    return;
  }
  const std::string& id = message->IDEvento;
  log_->LogReceiveMessage("Enviando evento " + id);
  for (int attempt = 1;; ++attempt) {
    const Error error = handler(id, *message);
    if (!error) {
      log_->LogReceiveMessage("Evento " + id + " Enviado correctamente");
      ack();
      return;
    }
    log_->LogError("Failed to do webhook: event: " + id + " Attempt " + std::to_string(attempt) +
                   ": " + error.text());
    if (attempt == kDeliveryAttempts) {
      log_->LogError("Discarted event: " + id);
      if (metrics_) metrics_->JobDiscarded();
      ack();
      return;
    }
    if (!env_.WaitFor(timings_.retry_waits[attempt - 1], stop)) return;
  }
}

}  // namespace whk
