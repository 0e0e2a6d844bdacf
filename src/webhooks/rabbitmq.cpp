#include "webhooks/rabbitmq.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "queue/broker_connection.h"
#include "queue/broker_error.h"
#include "webhooks/job_queues.h"
#include "webhooks/shared_publisher.h"

namespace whk {

void CloseInOrder(std::unique_ptr<BrokerChannel>& channel,
                  std::unique_ptr<BrokerConnection>& connection) {
  if (channel) CloseChannel(*channel).IgnoreError();
  if (connection) CloseConnection(*connection).IgnoreError();
  channel.reset();
  connection.reset();
}

RabbitMQ::RabbitMQ(RabbitMQSettings settings, Env& env, std::shared_ptr<const DayLog> log,
                   RabbitMQTimings timings, DeliveryOptions delivery,
                   std::shared_ptr<Metrics> metrics)
    : settings_(std::move(settings)),
      env_(env),
      log_(std::move(log)),
      timings_(std::move(timings)),
      delivery_(delivery),
      metrics_(std::move(metrics)) {
  if (settings_.Publisher == PublisherMode::kShared) {
    shared_ = std::make_unique<SharedPublisher>(
        [this] { return Dial(); },
        [this](BrokerChannel& channel) { return DeclareQueue(channel); });
  }
}

RabbitMQ::~RabbitMQ() = default;

BrokerAddress RabbitMQ::Address() const { return BrokerAddresses(settings_).front(); }

Result<std::unique_ptr<BrokerConnection>> RabbitMQ::Dial() const {
  return DialFirst(BrokerAddresses(settings_), timings_.dial);
}

Result<std::string> RabbitMQ::DeclareQueue(BrokerChannel& channel) const {
  return DeclareJobQueue(channel, JobQueueArguments(settings_.QueueType));
}

Error RabbitMQ::SendMessage(std::string_view name, std::string_view body) {
  const std::string id(name);
  log_->LogSendMessage("Enviando un mensaje a la cola " + id);
  if (shared_) {
    PublishProperties properties;
    properties.content_type = std::string(kJobContentType);
    properties.delivery_mode = kPersistentDeliveryMode;
    if (Error error = shared_->Publish(properties, body)) {
      log_->LogError(error.text());
      return error;
    }
    log_->LogSendMessage("Mensaje publicado " + id);
    return Error();
  }
  std::unique_ptr<BrokerConnection> connection;
  std::unique_ptr<BrokerChannel> channel;
  // Logs the failure first, then closes whatever was opened.
  const auto fail = [&](std::string_view prefix, const Error& cause) {
    Error error = Error::Wrap(prefix, cause);
    log_->LogError(error.text());
    CloseInOrder(channel, connection);
    return error;
  };

  Result<std::unique_ptr<BrokerConnection>> dialed = Dial();
  if (!dialed.ok()) return fail("Failed to dial rabbitmq: ", dialed.error());
  connection = std::move(dialed).value();
  Result<std::unique_ptr<BrokerChannel>> opened = OpenBrokerChannel(*connection);
  if (!opened.ok()) return fail("Failed to open channel rabbitmq: ", opened.error());
  channel = std::move(opened).value();
  Result<std::string> queue = DeclareQueue(*channel);
  if (!queue.ok()) return fail("Failed to declare queue rabbitmq: ", queue.error());

  // The job counts as queued only once the broker confirms it: written frames alone can
  // still be lost with the broker.
  PublishProperties properties;
  properties.content_type = std::string(kJobContentType);
  properties.delivery_mode = kPersistentDeliveryMode;
  Error error = channel->SelectConfirms();
  if (!error) error = channel->Publish("", *queue, properties, body);
  if (!error) error = channel->WaitForConfirms();
  if (error) return fail("Failed to publish message rabbitmq: ", error);
  // Confirmed: close failures do not matter any more.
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

}  // namespace whk
