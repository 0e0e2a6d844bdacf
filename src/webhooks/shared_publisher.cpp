#include "webhooks/shared_publisher.h"

#include <utility>

namespace whk {

SharedPublisher::SharedPublisher(Dialer dial, Declarer declare)
    : dial_(std::move(dial)), declare_(std::move(declare)) {}

SharedPublisher::~SharedPublisher() {
  std::lock_guard lock(mu_);
  Disconnect();
}

void SharedPublisher::Disconnect() {
  if (channel_) CloseChannel(*channel_).IgnoreError();
  if (connection_) CloseConnection(*connection_).IgnoreError();
  channel_.reset();
  connection_.reset();
  queue_.clear();
}

Error SharedPublisher::Connect() {
  Disconnect();
  Result<std::unique_ptr<BrokerConnection>> dialed = dial_();
  if (!dialed.ok()) return Error::Wrap("Failed to dial rabbitmq: ", dialed.error());
  connection_ = std::move(dialed).value();
  // Idle between calls: the heartbeat task keeps the connection alive meanwhile.
  connection_->KeepAlive();
  Result<std::unique_ptr<BrokerChannel>> opened = OpenBrokerChannel(*connection_);
  if (!opened.ok()) {
    const Error error = Error::Wrap("Failed to open channel rabbitmq: ", opened.error());
    Disconnect();
    return error;
  }
  channel_ = std::move(opened).value();
  Result<std::string> queue = declare_(*channel_);
  if (!queue.ok()) {
    const Error error = Error::Wrap("Failed to declare queue rabbitmq: ", queue.error());
    Disconnect();
    return error;
  }
  if (Error error = channel_->SelectConfirms()) {
    Disconnect();
    return Error::Wrap("Failed to publish message rabbitmq: ", error);
  }
  queue_ = std::move(queue).value();
  return Error();
}

Error SharedPublisher::Publish(const PublishProperties& properties, std::string_view body) {
  std::lock_guard lock(mu_);
  // A connection left by an earlier call may have died since; such a failure earns one more
  // try on a fresh connection. A failure on a fresh connection is final.
  for (bool reused = channel_ != nullptr && channel_->is_open();; reused = false) {
    if (!reused) {
      if (Error error = Connect()) return error;
    }
    Error error = channel_->Publish("", queue_, properties, body);
    if (!error) error = channel_->WaitForConfirms();
    if (!error) return Error();
    Disconnect();
    if (!reused) return Error::Wrap("Failed to publish message rabbitmq: ", error);
  }
}

}  // namespace whk
