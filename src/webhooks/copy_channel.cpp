#include "webhooks/copy_channel.h"

#include <utility>

#include "webhooks/rabbitmq.h"

namespace whk {

CopyChannel::~CopyChannel() {
  MutexLock lock(mu_);
  CloseInOrder(channel_, connection_);
}

Error CopyChannel::Open() {
  MutexLock lock(mu_);
  return OpenLocked();
}

Error CopyChannel::Use(const std::function<Error(BrokerChannel&)>& copy) {
  MutexLock lock(mu_);
  WHK_RETURN_IF_ERROR(OpenLocked());
  return copy(*channel_);
}

Error CopyChannel::OpenLocked() {
  if (channel_ && channel_->is_open()) return Error();
  if (connection_ && !connection_->is_open()) CloseInOrder(channel_, connection_);
  if (!connection_) {
    Result<std::unique_ptr<BrokerConnection>> dialed = dial_();
    if (!dialed.ok()) return Error::Wrap("Failed to dial rabbitmq: ", dialed.error());
    connection_ = std::move(dialed).value();
    // Copies can be hours apart: heartbeats keep the idle connection from being dropped as
    // dead by the broker, which would cost the next copy.
    connection_->KeepAlive();
  }
  // A channel the broker closed is given up; the next one gets a new number.
  if (channel_) CloseChannel(*channel_).IgnoreError();
  channel_.reset();
  Result<std::unique_ptr<BrokerChannel>> opened = OpenBrokerChannel(*connection_);
  if (!opened.ok()) return Error::Wrap("Failed to open channel rabbitmq: ", opened.error());
  std::unique_ptr<BrokerChannel> channel = std::move(opened).value();
  if (Error error = channel->SelectConfirms()) {
    CloseChannel(*channel).IgnoreError();
    return Error::Wrap("Failed to select confirms rabbitmq: ", error);
  }
  channel_ = std::move(channel);
  return Error();
}

}  // namespace whk
