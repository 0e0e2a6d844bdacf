#include "jobqueue/kept_channel.h"

#include <utility>

namespace whk {
namespace {

void Close(std::unique_ptr<BrokerConnection>& connection, std::unique_ptr<BrokerChannel>& channel) {
  if (channel) CloseChannel(*channel).IgnoreError();
  if (connection) CloseConnection(*connection).IgnoreError();
  channel.reset();
  connection.reset();
}

}  // namespace

KeptChannel::KeptChannel(BrokerDialer dial, Prepare prepare)
    : dial_(std::move(dial)), prepare_(std::move(prepare)) {}

KeptChannel::~KeptChannel() {
  MutexLock lock(mu_);
  if (opening_) {
    try {
      FinishOpeningLocked().IgnoreError();
    } catch (...) {  // nobody is left to take it: what the opener got is closed below
    }
  }
  CloseLocked();
}

void KeptChannel::CloseLocked() { Close(connection_, channel_); }

Error KeptChannel::Run(const Use& use) {
  MutexLock lock(mu_);
  Result<bool> ran = RunLocked(use, std::nullopt);
  return ran.ok() ? Error() : ran.error();
}

Result<bool> KeptChannel::RunBy(const Use& use, Clock::time_point deadline) {
  MutexLock lock(mu_);
  return RunLocked(use, deadline);
}

Result<bool> KeptChannel::RunLocked(const Use& use, std::optional<Clock::time_point> deadline) {
  if (opening_) {
    bool done = false;
    {
      MutexLock lock(opening_->mu);
      done = opening_->done;
    }
    // It ended after its callers gave up: a channel it got is kept like any other, and its
    // failure is old news (a new attempt is made below).
    if (done) {
      try {
        FinishOpeningLocked().IgnoreError();
      } catch (...) {
      }
    }
  }
  Error first;  // the run on a kept channel that turned out dead
  for (bool reused = !opening_ && channel_ != nullptr && channel_->is_open();; reused = false) {
    if (!reused) {
      Result<bool> got = GetChannelLocked(deadline);
      if (!got.ok()) return got.error();
      if (!*got) {
        if (first) return first;
        return false;
      }
    }
    Error error = use(*channel_);
    if (!error) return true;
    // A refusal on a live channel (a negative confirm, a returned message) is the answer.
    if (channel_->is_open()) return error;
    if (!reused || (deadline && Clock::now() >= *deadline)) return error;
    first = std::move(error);
  }
}

Result<bool> KeptChannel::GetChannelLocked(std::optional<Clock::time_point> deadline) {
  if (!opening_) {
    if (channel_ && channel_->is_open()) return true;
    if (!deadline) {
      WHK_RETURN_IF_ERROR(Open(connection_, channel_));
      return true;
    }
    StartOpeningLocked();
  }
  {
    MutexLock lock(opening_->mu);
    while (!opening_->done) {
      if (!deadline) {
        opening_->finished.Wait(opening_->mu);
      } else if (!opening_->finished.WaitUntil(opening_->mu, *deadline) && !opening_->done) {
        return false;  // the opener goes on; the next use takes it over
      }
    }
  }
  WHK_RETURN_IF_ERROR(FinishOpeningLocked());
  return true;
}

void KeptChannel::StartOpeningLocked() {
  opening_ = std::make_unique<Opening>();
  {
    MutexLock lock(opening_->mu);
    opening_->connection = std::move(connection_);
    opening_->channel = std::move(channel_);
  }
  // The opener works on the Opening alone; the destructor joins it before the Opening and the
  // dialer go.
  opener_ = std::thread([this, opening = opening_.get()] {
    std::unique_ptr<BrokerConnection> connection;
    std::unique_ptr<BrokerChannel> channel;
    {
      MutexLock lock(opening->mu);
      connection = std::move(opening->connection);
      channel = std::move(opening->channel);
    }
    Error error;
    std::exception_ptr thrown;
    try {
      error = Open(connection, channel);
    } catch (...) {
      thrown = std::current_exception();
    }
    MutexLock lock(opening->mu);
    opening->connection = std::move(connection);
    opening->channel = std::move(channel);
    opening->error = std::move(error);
    opening->thrown = std::move(thrown);
    opening->done = true;
    opening->finished.NotifyAll();
  });
}

Error KeptChannel::FinishOpeningLocked() {
  opener_.join();
  const std::unique_ptr<Opening> opening = std::move(opening_);
  MutexLock lock(opening->mu);
  connection_ = std::move(opening->connection);
  channel_ = std::move(opening->channel);
  if (opening->thrown) std::rethrow_exception(opening->thrown);
  return opening->error;
}

Error KeptChannel::Open(std::unique_ptr<BrokerConnection>& connection,
                        std::unique_ptr<BrokerChannel>& channel) const {
  if (channel && channel->is_open()) return Error();
  if (connection && !connection->is_open()) Close(connection, channel);
  if (!connection) {
    Result<std::unique_ptr<BrokerConnection>> dialed = dial_();
    if (!dialed.ok()) return Error::Wrap("Failed to dial rabbitmq: ", dialed.error());
    connection = std::move(dialed).value();
    // Uses can be hours apart: heartbeats keep the idle connection from being dropped as
    // dead by the broker, which would cost the next use.
    connection->KeepAlive();
  }
  // A channel the broker closed is given up; the next one gets a new number.
  if (channel) CloseChannel(*channel).IgnoreError();
  channel.reset();
  Result<std::unique_ptr<BrokerChannel>> opened = OpenBrokerChannel(*connection);
  if (!opened.ok()) return Error::Wrap("Failed to open channel rabbitmq: ", opened.error());
  std::unique_ptr<BrokerChannel> fresh = std::move(opened).value();
  if (prepare_) {
    if (Error error = prepare_(*connection, fresh)) {
      if (fresh) CloseChannel(*fresh).IgnoreError();
      return error;
    }
  }
  if (Error error = fresh->SelectConfirms()) {
    CloseChannel(*fresh).IgnoreError();
    return Error::Wrap("Failed to select confirms rabbitmq: ", error);
  }
  channel = std::move(fresh);
  return Error();
}

}  // namespace whk
