// CopyChannel: the broker channel over which the consumer copies a job to a delay queue or to
// the dead queue before it acknowledges the original.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"

namespace whk {

// The channel lives on a connection of its own, apart from the consumer's, for two reasons: a
// copy's confirm must never be read by the consumer's waits (nor a delivery by the copy's),
// and a copy the broker refuses (a queue that exists with other arguments) closes the channel
// it went over, which must not take the acknowledgements of the jobs in flight with it.
// The channel is in confirm mode. It is opened on first use, opened again after the broker
// closed it, and dialed again after the connection went away; the connection sends heartbeats
// while it waits for the next copy. Thread-safe: copies run one at
// a time. Destruction closes the channel, then the connection.
class CopyChannel {
 public:
  using Dialer = std::function<Result<std::unique_ptr<BrokerConnection>>()>;

  explicit CopyChannel(Dialer dial) : dial_(std::move(dial)) {}
  ~CopyChannel();
  CopyChannel(const CopyChannel&) = delete;
  CopyChannel& operator=(const CopyChannel&) = delete;

  // Makes sure the channel is open. The error is the log line of the step that failed:
  // "Failed to dial rabbitmq: ", "Failed to open channel rabbitmq: " or "Failed to select
  // confirms rabbitmq: " followed by the cause.
  Error Open() EXCLUDES(mu_);

  // Runs `copy` on the open channel, holding it for the whole copy (publish and confirm);
  // the error of Open when the channel cannot be had.
  Error Use(const std::function<Error(BrokerChannel&)>& copy) EXCLUDES(mu_);

 private:
  Error OpenLocked() REQUIRES(mu_);

  const Dialer dial_;
  Mutex mu_;
  std::unique_ptr<BrokerConnection> connection_ GUARDED_BY(mu_);
  std::unique_ptr<BrokerChannel> channel_ GUARDED_BY(mu_);
};

}  // namespace whk
