// KeptChannel: a long-lived broker connection with one channel in confirm mode, shared by
// every user that publishes now and then: the shared publisher, the consumer's copies to the
// delay and dead queues, and the operator's replay.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "jobqueue/broker_nodes.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"

namespace whk {

// The connection is dialed on first use (never before: a broker that refuses a second
// connection costs nothing until a publish needs one), sends heartbeats while idle, and is
// dialed again after it went away; a channel the broker closed is replaced on the next use.
// Uses take turns: each holds the channel for its whole publish and confirm wait, so a
// confirm is never read by another user. Thread-safe. Destruction closes the channel, then the
// connection.
class KeptChannel {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs once on every new channel, after confirm mode is on (declares what its users
  // publish to); its error is returned as it is.
  using Prepare = std::function<Error(BrokerChannel&)>;
  // One use of the channel: publishes and waits for the confirm(s).
  using Use = std::function<Error(BrokerChannel&)>;

  explicit KeptChannel(BrokerDialer dial, Prepare prepare = nullptr);
  ~KeptChannel();
  KeptChannel(const KeptChannel&) = delete;
  KeptChannel& operator=(const KeptChannel&) = delete;

  // Runs `use` on the open channel. When it fails on a channel an earlier call opened and the
  // failure closed that channel or its connection (a broker restart found only now), it runs
  // once more on a fresh connection, unless `deadline` has passed: a message may then reach its
  // queue twice, never be reported as confirmed without a confirm. The errors of getting a
  // channel read "Failed to dial rabbitmq: ", "Failed to open channel rabbitmq: " or "Failed to
  // select confirms rabbitmq: " + the cause, or are Prepare's.
  Error Run(const Use& use, std::optional<Clock::time_point> deadline = std::nullopt) EXCLUDES(mu_);

 private:
  Error OpenLocked() REQUIRES(mu_);
  void CloseLocked() REQUIRES(mu_);

  const BrokerDialer dial_;
  const Prepare prepare_;
  Mutex mu_;
  std::unique_ptr<BrokerConnection> connection_ GUARDED_BY(mu_);
  std::unique_ptr<BrokerChannel> channel_ GUARDED_BY(mu_);
};

}  // namespace whk
