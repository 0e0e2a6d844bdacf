// KeptChannel: a long-lived broker connection with one channel in confirm mode, shared by
// every user that publishes now and then: the shared publisher, the consumer's copies to the
// delay and dead queues, and the operator's replay.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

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
// confirm is never read by another user. Thread-safe. Destruction waits for a channel that is
// being got in the background (RunBy) to be ready or to fail, then closes the channel, then
// the connection.
class KeptChannel {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs once on every new channel, before confirm mode is selected on it (declares what its
  // users publish to). It may replace the channel by another of the same connection (a
  // declaration the broker refused closes the channel it was made on); confirm mode is selected
  // on the channel it leaves. Its error is returned as it is.
  using Prepare =
      std::function<Error(BrokerConnection& connection, std::unique_ptr<BrokerChannel>& channel)>;
  // One use of the channel: publishes and waits for the confirm(s).
  using Use = std::function<Error(BrokerChannel&)>;

  explicit KeptChannel(BrokerDialer dial, Prepare prepare = nullptr);
  ~KeptChannel();
  KeptChannel(const KeptChannel&) = delete;
  KeptChannel& operator=(const KeptChannel&) = delete;

  // Runs `use` on the open channel, getting one first when there is none (as long as the dial
  // settings and the connection's call timeout allow). When it fails on a channel an earlier
  // call opened and the failure closed that channel or its connection (a broker restart found
  // only now), it runs once more on a fresh connection: a message may then reach its queue
  // twice, never be reported as confirmed without a confirm. The errors of getting a channel
  // read "Failed to dial rabbitmq: ", "Failed to open channel rabbitmq: " or "Failed to select
  // confirms rabbitmq: " + the cause, or are Prepare's.
  Error Run(const Use& use) EXCLUDES(mu_);

  // The same for a caller that must be done by `deadline`: no wait to get a channel outlasts
  // it. A channel is got (dial, channel, confirms, Prepare) on a thread of its own; when
  // `deadline` comes first, RunBy returns false without running `use`, and the next Run or
  // RunBy takes over that same attempt instead of starting another (once it has ended, a
  // channel it got is kept; its failure is not handed on: a new attempt is made). The run
  // once more on a fresh connection happens only before `deadline`; when the fresh channel is
  // not ready by then, the first run's error is returned. True once `use` ran and returned none;
  // otherwise Run's errors. An exception thrown while getting the channel reaches the caller that
  // waits for it.
  Result<bool> RunBy(const Use& use, Clock::time_point deadline) EXCLUDES(mu_);

 private:
  // A channel being got on the opener thread. Everything is written by that thread before
  // `done` and read by the others after it.
  struct Opening {
    Mutex mu;
    CondVar finished;
    bool done GUARDED_BY(mu) = false;
    std::unique_ptr<BrokerConnection> connection GUARDED_BY(mu);
    std::unique_ptr<BrokerChannel> channel GUARDED_BY(mu);
    Error error GUARDED_BY(mu);
    std::exception_ptr thrown GUARDED_BY(mu);
  };

  // Runs `use` (once more on a fresh connection, as Run says), getting a channel first within
  // `deadline` when given; false when it passed before a channel was ready.
  Result<bool> RunLocked(const Use& use, std::optional<Clock::time_point> deadline) REQUIRES(mu_);
  // Makes channel_ an open channel: at once when it is one, else by taking over the opening
  // in progress, else by getting one (on this thread without `deadline`, on the opener thread
  // with it). False when `deadline` passed first.
  Result<bool> GetChannelLocked(std::optional<Clock::time_point> deadline) REQUIRES(mu_);
  // Starts the opener thread on the kept connection and channel (they are its until it ends).
  void StartOpeningLocked() REQUIRES(mu_);
  // Waits for the opener thread to end and takes back what it got; its error or exception
  // (rethrown) is returned.
  Error FinishOpeningLocked() REQUIRES(mu_);
  // Gets `channel` open on `connection`, dialing a new connection when there is none or it
  // went away. Whatever was got stays in the two, also on failure.
  Error Open(std::unique_ptr<BrokerConnection>& connection,
             std::unique_ptr<BrokerChannel>& channel) const;
  void CloseLocked() REQUIRES(mu_);

  const BrokerDialer dial_;
  const Prepare prepare_;
  Mutex mu_;
  std::unique_ptr<BrokerConnection> connection_ GUARDED_BY(mu_);
  std::unique_ptr<BrokerChannel> channel_ GUARDED_BY(mu_);
  // Set while the opener thread runs or has ended without being taken back.
  std::unique_ptr<Opening> opening_ GUARDED_BY(mu_);
  std::thread opener_ GUARDED_BY(mu_);
};

}  // namespace whk
