#include "jobqueue/kept_channel.h"

#include <utility>

namespace whk {

KeptChannel::KeptChannel(BrokerDialer dial, Prepare prepare)
    : dial_(std::move(dial)), prepare_(std::move(prepare)) {}

KeptChannel::~KeptChannel() {
  MutexLock lock(mu_);
  CloseLocked();
}

void KeptChannel::CloseLocked() {
  if (channel_) CloseChannel(*channel_).IgnoreError();
  if (connection_) CloseConnection(*connection_).IgnoreError();
  channel_.reset();
  connection_.reset();
}

Error KeptChannel::Run(const Use& use, std::optional<Clock::time_point> deadline) {
  MutexLock lock(mu_);
  for (bool reused = channel_ != nullptr && channel_->is_open();; reused = false) {
    if (!reused) WHK_RETURN_IF_ERROR(OpenLocked());
    Error error = use(*channel_);
    if (!error) return Error();
    // A refusal on a live channel (a negative confirm, a returned message) is the answer.
    if (channel_->is_open()) return error;
    if (!reused || (deadline && Clock::now() >= *deadline)) return error;
  }
}

Error KeptChannel::OpenLocked() {
  if (channel_ && channel_->is_open()) return Error();
  if (connection_ && !connection_->is_open()) CloseLocked();
  if (!connection_) {
    Result<std::unique_ptr<BrokerConnection>> dialed = dial_();
    if (!dialed.ok()) return Error::Wrap("Failed to dial rabbitmq: ", dialed.error());
    connection_ = std::move(dialed).value();
    // Uses can be hours apart: heartbeats keep the idle connection from being dropped as
    // dead by the broker, which would cost the next use.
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
  if (prepare_) {
    if (Error error = prepare_(*channel)) {
      CloseChannel(*channel).IgnoreError();
      return error;
    }
  }
  channel_ = std::move(channel);
  return Error();
}

}  // namespace whk
