// JobConsumer: the consumer of the job queue: cycles of one connection each, one job at a time
// or several at once, and the placement of every job from its handler's outcome.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/env.h"
#include "jobqueue/broker_nodes.h"
#include "jobqueue/job_handler.h"
#include "jobqueue/ordered_progress.h"
#include "jobqueue/settings.h"
#include "jobqueue/timings.h"
#include "metrics/metrics.h"

namespace whk {

class JobMoves;

// The longest wait of a moment a job spends in its target's lane (a rate's next token, a place
// in flight); a longer deferral goes to a delay queue.
inline constexpr std::chrono::seconds kLongestLaneWait{5};
// Deliveries held by default when some target has a limit: this many per worker, at least
// kLeastLimitedHeld (within kMaxHeldDeliveries). One lane keeps at most half of them waiting
// (LaneShare), so a target's burst of 32 jobs waits in its lane while the others flow.
inline constexpr int kLimitedHeldPerWorker = 4;
inline constexpr int kLeastLimitedHeld = 64;

// True when the consumer keeps a lane per target: some target has a limit, or
// `delivery.heldDeliveries` is set. Otherwise each worker takes one delivery at a time.
bool UsesLanes(const DeliveryOptions& delivery, bool has_limits);
// The deliveries the consumer holds unacknowledged at once (its prefetch count): the workers
// without lanes; `heldDeliveries`, or the default above, with them; never fewer than workers.
int HeldDeliveries(const DeliveryOptions& delivery, bool has_limits);

// Holds only read-only settings; runs on the caller's task (plus its workers). `env`, `log`
// and the handler must outlive it. With `metrics`, jobs in flight and discarded jobs are
// counted there.
class JobConsumer {
 public:
  JobConsumer(RabbitMQSettings settings, DeliveryOptions delivery, Env& env, const ConsumerLog& log,
              JobQueueTimings timings, std::shared_ptr<Metrics> metrics = nullptr);

  // Waits cycle_wait, runs one cycle, and repeats until `stop` is requested.
  void RunUntil(JobHandler& handler, std::stop_token stop);

  // One consumer cycle: connect, declare, qos (the number of workers), consume, and handle
  // the deliveries until the delivery stream ends (or `stop` is requested); closes channel and
  // connection on every way out. Set-up failures are logged with their step's prefix. An
  // exception escaping the handler ends the cycle with "PANIC: " + its description in the
  // error log, leaving its delivery unacknowledged.
  //
  // Each delivery is taken by the handler once (Take), then makes its attempts from StartOf on
  // the job's schedule (its RetryWaits, else the consumer's), each placed from its outcome.
  // With lanes (UsesLanes), a job deferred for a moment of a limit waits in its target's lane
  // without a worker while the hold limit allows, and a job still in its lane at the end of its
  // hold goes to the shortest delay queue at the same attempt.
  // Delivered and dropped jobs are acknowledged. A failed attempt waits for the next one in the
  // consumer while HoldWaitInline allows, else the job is copied to the delay queue of the wait
  // and acknowledged once the broker confirmed the copy (a copy that fails keeps the wait in the
  // consumer); a job whose channel has closed is not copied (the broker hands it out again).
  // After the last attempt the job is acknowledged, or with dead letters first stored in the
  // dead queue; a dead letter the broker refuses goes to a delay queue marked as spent and is
  // stored when it comes back, so its attempts are never made again. A failed attempt's
  // outcome may lengthen the wait before the next one. A deferred job goes, without spending an
  // attempt, to the delay queue of its wait rounded up on defer_waits (a copy that fails keeps
  // it waiting in the consumer, at most as long as that queue would and within the hold limit).
  //
  // With ordered queues (delivery.OrderedQueues) the cycle also consumes each of them with a
  // prefetch count of 1, in lanes. An ordered job spends every wait in its lane and never goes
  // to a delay queue; it is acknowledged once delivered, dropped, or stored as a dead letter
  // (a refused dead letter is tried again after the first retry wait, the job still in hand;
  // on quorum queues that wait is cut to end within the hold, but never below the shortest
  // deferral). No attempt is made once the broker has closed the channel: it hands the job out
  // again, possibly to another consumer.
  // At the end of its hold it is handed back to the broker (basic.reject with requeue), and
  // its attempt and next due time stay in the consumer (OrderedProgress) for when it comes
  // back. On quorum queues its waits are cut to end within the hold instead.
  void RunCycle(JobHandler& handler, std::stop_token stop = {});

 private:
  void CycleBody(JobHandler& handler, std::stop_token stop,
                 std::unique_ptr<BrokerConnection>& connection,
                 std::unique_ptr<BrokerChannel>& channel);
  // Quorum queues only: declares the dead queue, where the job and ordered queues dead-letter a
  // job past the broker's delivery limit (until it exists, such a job stays in its queue without
  // being handed out). A failure is logged; the cycle goes on.
  void DeclareDeadQueue(BrokerConnection& connection);
  struct Route;
  struct HeldDelivery;
  class LaneDelivery;
  // `ordered_queue`: the ordered queue it came from, if it did.
  HeldDelivery Hold(Delivery delivery, JobHandler& handler, const std::string* ordered_queue);
  bool HandleDelivery(const Route& route, const Delivery& delivery, JobHandler& handler,
                      std::stop_token stop);
  // Makes the delivery's attempts from its next one until it is placed (none), or, `in_lane`,
  // until a limit asks it to wait a moment in its lane (how long).
  std::optional<std::chrono::milliseconds> Proceed(const Route& route, HeldDelivery& held,
                                                   bool in_lane, std::stop_token stop);
  // How long a delivery may wait in its lane, from its arrival: the hold less the attempt
  // allowance, and never less than half the hold.
  std::chrono::milliseconds LaneHold() const;
  std::chrono::milliseconds LaneHoldOf(const HeldDelivery& held) const;
  // An ordered job's attempts: every wait is spent in its lane (the wait is returned), none in
  // a delay queue; a discarded job's dead letter is stored before the next job of its queue.
  std::optional<std::chrono::milliseconds> ProceedInOrder(const Route& route, HeldDelivery& held);
  // Sets the ordered job's next attempt after `wait` and keeps its progress; the wait. On
  // quorum queues a wait `within_hold` (a retry wait, Retry-After) is cut to end within the
  // hold, since such a queue cannot take the job back in its place.
  std::chrono::milliseconds RestInOrder(HeldDelivery& held, int next_attempt,
                                        std::chrono::milliseconds wait, bool within_hold);
  // Keeps the ordered job's attempt, due time and spent mark for when it comes back.
  void KeepProgress(const HeldDelivery& held);
  // The wait before a refused dead letter of an ordered job is tried again: the first retry
  // wait; on quorum queues cut to end within the hold, but not below the shortest deferral.
  std::chrono::milliseconds DeadLetterRetry(const HeldDelivery& held) const;
  // Gives an ordered job whose hold is over back to the broker, which hands it out again.
  void HandBack(const Route& route, const HeldDelivery& held);
  enum class Placed { kInline, kMoved, kGone, kStopped };
  Placed Defer(const Route& route, const Delivery& delivery, int attempt,
               std::chrono::milliseconds after, std::chrono::steady_clock::time_point received,
               std::stop_token stop);
  // How long a deferred job whose copy failed waits in the consumer: `after`, at most as long
  // as its delay queue would hold it and within the hold limit.
  std::chrono::milliseconds HeldDeferral(std::chrono::milliseconds after,
                                         std::chrono::steady_clock::time_point received) const;
  Placed PlaceWait(const Route& route, const Delivery& delivery, int next_attempt,
                   std::chrono::milliseconds wait, std::chrono::milliseconds queued_wait,
                   std::chrono::steady_clock::time_point received, std::stop_token stop);
  bool Bury(const Route& route, const Delivery& delivery, int attempts,
            const std::string& last_error, std::stop_token stop);

  const RabbitMQSettings settings_;
  const DeliveryOptions delivery_;
  Env& env_;
  const ConsumerLog& log_;
  const JobQueueTimings timings_;
  const HoldLimits hold_;  // timings' limits, with the configured HoldLimit when there is one
  const BrokerDialer dial_;
  const std::shared_ptr<Metrics> metrics_;
  OrderedProgress ordered_progress_;
};

}  // namespace whk
