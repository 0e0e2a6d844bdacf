// SharedPublisher: every job publish of the process over one long-lived broker connection and
// channel with publisher confirms (rabbitmq.publisher: shared).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"

namespace whk {

// Safe for concurrent calls: they take turns on the one channel, each publishing its message
// and waiting for the broker's confirm before the next call publishes. The connection is made
// by the first call and kept, with heartbeats, until the publisher is destroyed; a call that
// finds it gone (the broker restarted or dropped it) connects again. A call that fails on a
// connection an earlier call opened is tried once more on a fresh connection, so a job may
// reach the queue twice but is never reported as published unless the broker confirmed it.
// The job queue is declared once per connection. Errors read as the per-job publisher's:
// "Failed to dial rabbitmq: ", "Failed to open channel rabbitmq: ", "Failed to declare queue
// rabbitmq: " or "Failed to publish message rabbitmq: " + the cause.
class SharedPublisher {
 public:
  using Dialer = std::function<Result<std::unique_ptr<BrokerConnection>>()>;
  // Declares the job queue on the channel; returns the routing key to publish with.
  using Declarer = std::function<Result<std::string>(BrokerChannel&)>;

  SharedPublisher(Dialer dial, Declarer declare);
  ~SharedPublisher();  // closes the channel and the connection, results ignored
  SharedPublisher(const SharedPublisher&) = delete;
  SharedPublisher& operator=(const SharedPublisher&) = delete;

  // Publishes `body` with `properties` to the job queue and waits for its confirm.
  Error Publish(const PublishProperties& properties, std::string_view body);

 private:
  // Makes connection_, channel_ and queue_ ready; requires mu_.
  Error Connect();
  // Drops the connection; requires mu_.
  void Disconnect();

  const Dialer dial_;
  const Declarer declare_;
  std::mutex mu_;
  std::unique_ptr<BrokerConnection> connection_;  // guarded by mu_
  std::unique_ptr<BrokerChannel> channel_;        // guarded by mu_
  std::string queue_;                             // guarded by mu_
};

}  // namespace whk
