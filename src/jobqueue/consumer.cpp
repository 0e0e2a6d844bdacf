#include "jobqueue/consumer.h"

#include <algorithm>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "jobqueue/delivery_lanes.h"
#include "jobqueue/delivery_workers.h"
#include "jobqueue/job_moves.h"
#include "jobqueue/queue_names.h"
#include "queue/broker_error.h"
#include "queue/consumer_tag.h"

namespace whk {
namespace {

// A failure that escaped a job, carried to the cycle's panic guard.
class JobPanic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void CloseInOrder(std::unique_ptr<BrokerChannel>& channel,
                  std::unique_ptr<BrokerConnection>& connection) {
  if (channel) CloseChannel(*channel).IgnoreError();
  if (connection) CloseConnection(*connection).IgnoreError();
  channel.reset();
  connection.reset();
}

// Counts a job in flight for as long as it lives.
class InFlight {
 public:
  explicit InFlight(Metrics& metrics) : metrics_(metrics) { metrics_.JobStarted(); }
  ~InFlight() { metrics_.JobFinished(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  Metrics& metrics_;
};

HoldLimits WithConfigured(HoldLimits limits, std::optional<std::chrono::milliseconds> limit) {
  if (limit) limits.unacked_hold = *limit;
  return limits;
}

}  // namespace

bool UsesLanes(const DeliveryOptions& delivery, bool has_limits) {
  return has_limits || delivery.HeldDeliveries > 0 || !delivery.OrderedQueues.empty();
}

int HeldDeliveries(const DeliveryOptions& delivery, bool has_limits) {
  int held = delivery.Workers;
  if (delivery.HeldDeliveries > 0) {
    held = delivery.HeldDeliveries;
  } else if (has_limits) {
    held = std::max(kLimitedHeldPerWorker * delivery.Workers, kLeastLimitedHeld);
  }
  return std::clamp(std::max(held, delivery.Workers), kMinHeldDeliveries, kMaxHeldDeliveries);
}

// Where one delivery's acknowledgement and its copies go.
struct JobConsumer::Route {
  DeliveryAck ack;
  BrokerChannel& channel;  // the consuming channel; only asked whether it is still open
  JobMoves& moves;
  DeliveryAck hand_back = nullptr;  // with lanes only
};

// One delivery between the steps of its life: the job as the handler took it, its schedule, and
// the attempt it is at.
struct JobConsumer::HeldDelivery {
  Delivery delivery;
  std::unique_ptr<TakenJob> job;
  std::vector<std::chrono::milliseconds> waits;  // before attempts 2, 3, ...
  int attempts = 0;
  int attempt = 1;  // the next attempt
  bool spent = false;
  std::chrono::steady_clock::time_point received;
  // A job of an ordered queue: the queue's name, and where it stands (its attempt above).
  std::string ordered_queue;
  std::chrono::steady_clock::time_point next_due;  // its next attempt, not before
  std::string last_error;                          // spent: its dead letter's text
  std::chrono::system_clock::time_point first_taken;
};

JobConsumer::HeldDelivery JobConsumer::Hold(Delivery delivery, JobHandler& handler,
                                            const std::string* ordered_queue) {
  HeldDelivery held;
  held.received = env_.SteadyNow();
  held.job = handler.Take(delivery);
  if (const auto* own = held.job->RetryWaits()) {
    held.waits = *own;
  } else {
    held.waits.assign(timings_.retry_waits.begin(), timings_.retry_waits.end());
  }
  held.attempts = static_cast<int>(held.waits.size()) + 1;
  const JobStart start = StartOf(delivery);
  held.spent = start.spent;
  // A schedule shortened since the job left makes its next attempt the last.
  held.attempt = std::min(start.attempt, held.attempts);
  if (ordered_queue != nullptr) {
    // Never through a delay queue: it continues where this process left it, if it did.
    held.ordered_queue = *ordered_queue;
    const OrderedProgress::Entry progress =
        ordered_progress_.Resume(held.ordered_queue, delivery.body, delivery.redelivered);
    held.attempt = std::min(progress.attempt, held.attempts);
    held.next_due = progress.due;
    held.spent = progress.spent;
    held.last_error = progress.last_error;
    held.first_taken = progress.first_taken;
  }
  held.delivery = std::move(delivery);
  return held;
}

// A held delivery in its target's lane.
class JobConsumer::LaneDelivery final : public LaneJob {
 public:
  LaneDelivery(JobConsumer& consumer, Route route, HeldDelivery held)
      : consumer_(consumer),
        route_(std::move(route)),
        held_(std::move(held)),
        // The lanes wait on the steady clock itself; the hold counts from the arrival.
        leave_by_(Clock::now() + consumer_.LaneHoldOf(held_) -
                  (consumer_.env_.SteadyNow() - held_.received)) {}

  const std::string& lane() const override { return held_.job->Lane(); }
  bool keeps_order() const override { return !held_.ordered_queue.empty(); }
  Clock::time_point leave_by() const override { return leave_by_; }
  std::optional<std::chrono::milliseconds> Run(bool overdue, std::stop_token stop) override {
    if (overdue && keeps_order()) {
      consumer_.HandBack(route_, held_);
      return std::nullopt;
    }
    // A spent job makes no attempt: its dead letter is stored (or it goes back, marked as
    // spent) at once.
    if (overdue && !held_.spent) {
      // Its hold is over while it waited, or its lane was full: the same attempt later, from a
      // delay queue.
      const Placed placed =
          consumer_.Defer(route_, held_.delivery, held_.attempt,
                          consumer_.timings_.defer_waits.front(), held_.received, stop);
      if (placed != Placed::kInline) return std::nullopt;
    }
    return consumer_.Proceed(route_, held_, /*in_lane=*/true, stop);
  }

 private:
  JobConsumer& consumer_;
  const Route route_;
  HeldDelivery held_;
  const Clock::time_point leave_by_;
};

JobConsumer::JobConsumer(RabbitMQSettings settings, DeliveryOptions delivery, Env& env,
                         const ConsumerLog& log, JobQueueTimings timings,
                         std::shared_ptr<Metrics> metrics)
    : settings_(std::move(settings)),
      delivery_(delivery),
      env_(env),
      log_(log),
      timings_(std::move(timings)),
      hold_(WithConfigured(timings_.hold, settings_.HoldLimit)),
      dial_(NodesDialer(settings_, timings_.dial)),
      metrics_(Metrics::OrNone(std::move(metrics))) {}

void JobConsumer::RunUntil(JobHandler& handler, std::stop_token stop) {
  while (env_.WaitFor(timings_.cycle_wait, stop)) RunCycle(handler, stop);
}

void JobConsumer::RunCycle(JobHandler& handler, std::stop_token stop) {
  std::unique_ptr<BrokerConnection> connection;
  std::unique_ptr<BrokerChannel> channel;
  std::optional<std::string> panic;
  try {
    CycleBody(handler, stop, connection, channel);
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  CloseInOrder(channel, connection);
  if (panic) log_.Error("PANIC: " + *panic);
}

void JobConsumer::CycleBody(JobHandler& handler, std::stop_token stop,
                            std::unique_ptr<BrokerConnection>& connection,
                            std::unique_ptr<BrokerChannel>& channel) {
  log_.Info("Recibiendo mensajes");
  Result<std::unique_ptr<BrokerConnection>> dialed = dial_();
  if (!dialed.ok()) {
    log_.Error(Error::Wrap("Failed to dial rabbitmq: ", dialed.error()).text());
    return;
  }
  connection = std::move(dialed).value();
  Result<std::unique_ptr<BrokerChannel>> opened = OpenBrokerChannel(*connection);
  if (!opened.ok()) {
    log_.Error(Error::Wrap("Failed to open channel rabbitmq: ", opened.error()).text());
    return;
  }
  channel = std::move(opened).value();
  // Every queue is declared before any consumer is registered: a declaration the broker refuses
  // (a quorum queue of an older plugin, without the dead route) replaces the channel.
  std::vector<std::string> declared_queues = {std::string(kJobQueueName)};
  declared_queues.insert(declared_queues.end(), delivery_.OrderedQueues.begin(),
                         delivery_.OrderedQueues.end());
  std::string queue;
  for (const std::string& name : declared_queues) {
    Result<RoutedDeclaration> declared =
        DeclareWithDeadRoute(*connection, channel, name, settings_.QueueType);
    if (!declared.ok()) {
      log_.Error(Error::Wrap("Failed to declare queue rabbitmq: ", declared.error()).text());
      return;
    }
    if (declared->older_arguments) log_.Error(MissingDeadRouteText(name));
    if (queue.empty()) queue = std::move(declared->queue.name);
  }
  if (settings_.QueueType == BrokerQueueType::kQuorum) DeclareDeadQueue(*connection);
  const int workers = delivery_.Workers;
  const int held = HeldDeliveries(delivery_, handler.HasLimits());
  if (Error error = channel->Qos(/*prefetch_size=*/0, static_cast<uint16_t>(held),
                                 /*global=*/false)) {
    log_.Error(Error::Wrap("Failed to set QoS rabbitmq: ", error).text());
    return;
  }
  Result<std::string> consumer = channel->Consume(queue, NextConsumerTag());
  if (!consumer.ok()) {
    log_.Error(Error::Wrap("Failed to register a consumer rabbitmq: ", consumer.error()).text());
    return;
  }
  // Every ordered queue, one job at a time (the prefetch count applies to each consumer
  // registered after it): the broker makes one consumer of each queue active across every
  // plugin process, and the next one takes over where a consumer that went away stopped.
  std::map<std::string, std::string, std::less<>> ordered_by_tag;  // consumer tag -> queue
  for (const std::string& ordered : delivery_.OrderedQueues) {
    if (Error error = channel->Qos(0, 1, /*global=*/false)) {
      log_.Error(Error::Wrap("Failed to set QoS rabbitmq: ", error).text());
      return;
    }
    Result<std::string> tag = channel->Consume(ordered, NextConsumerTag());
    if (!tag.ok()) {
      log_.Error(Error::Wrap("Failed to register a consumer rabbitmq: ", tag.error()).text());
      return;
    }
    ordered_by_tag.emplace(std::move(tag).value(), ordered);
  }
  const auto ordered_queue_of = [&](const Delivery& delivery) -> const std::string* {
    const auto it = ordered_by_tag.find(delivery.consumer_tag);
    return it == ordered_by_tag.end() ? nullptr : &it->second;
  };
  // Copies to delay queues and the dead queue connect at the first copy, in every mode.
  JobMoves moves(dial_, settings_.QueueType, env_);
  BrokerChannel& ch = *channel;
  const WorkersOutcome outcome =
      UsesLanes(delivery_, handler.HasLimits())
          ? ConsumeInLanes(
                ch, workers, held + static_cast<int>(ordered_by_tag.size()),
                [&](Delivery delivery, DeliveryAck ack,
                    DeliveryAck hand_back) -> std::unique_ptr<LaneJob> {
                  const std::string* ordered = ordered_queue_of(delivery);
                  return std::make_unique<LaneDelivery>(
                      *this, Route{std::move(ack), ch, moves, std::move(hand_back)},
                      Hold(std::move(delivery), handler, ordered));
                },
                stop)
          : ConsumeDeliveries(
                ch, workers,
                [&](const Delivery& delivery, const DeliveryAck& ack, std::stop_token job_stop) {
                  return HandleDelivery(Route{ack, ch, moves}, delivery, handler, job_stop);
                },
                stop);
  if (outcome.panic) throw JobPanic(*outcome.panic);
  // A frame too large to take in ends every cycle the same way and holds the queue up, so it
  // is reported; other ends of the stream are routine.
  if (IsFrameTooLargeError(outcome.stream_end)) {
    log_.Error(Error::Wrap("Failed to receive message rabbitmq: ", outcome.stream_end).text());
  }
}

void JobConsumer::DeclareDeadQueue(BrokerConnection& connection) {
  // On a channel of its own: a dead queue the broker refuses (one of another type) must not
  // close the channel the jobs are consumed on, nor stop their deliveries.
  Result<std::unique_ptr<BrokerChannel>> opened = OpenBrokerChannel(connection);
  if (!opened.ok()) {
    log_.Error(Error::Wrap("Failed to open channel rabbitmq: ", opened.error()).text());
    return;
  }
  std::unique_ptr<BrokerChannel> channel = std::move(opened).value();
  Result<RoutedDeclaration> declared =
      DeclareWithDeadRoute(connection, channel, kDeadQueueName, settings_.QueueType);
  if (!declared.ok()) {
    log_.Error(Error::Wrap("Failed to declare queue rabbitmq: ", declared.error()).text());
  } else if (declared->older_arguments) {
    log_.Error(MissingDeadRouteText(kDeadQueueName));
  }
  if (channel) CloseChannel(*channel).IgnoreError();
}

std::chrono::milliseconds JobConsumer::LaneHold() const {
  // The attempt keeps its allowance where the hold leaves room for it; a hold limit shorter
  // than twice the allowance still leaves every job half of it in its lane. Without that floor
  // a hold of a minute or less would make every job overdue on arrival, and it would go round
  // through the shortest delay queue for ever without an attempt.
  return std::max(hold_.unacked_hold - hold_.attempt_allowance, hold_.unacked_hold / 2);
}

bool JobConsumer::HandleDelivery(const Route& route, const Delivery& delivery, JobHandler& handler,
                                 std::stop_token stop) {
  HeldDelivery held = Hold(delivery, handler, nullptr);
  Proceed(route, held, /*in_lane=*/false, stop);
  return true;
}

std::chrono::milliseconds JobConsumer::LaneHoldOf(const HeldDelivery& held) const {
  // An ordered job on a quorum queue rests at most LaneHold (RestInOrder), so it is never
  // handed back for a rest: its attempt after the rest has the allowance until the hold ends.
  if (held.ordered_queue.empty()) return LaneHold();
  if (settings_.QueueType == BrokerQueueType::kQuorum) return hold_.unacked_hold;
  // LaneHold's floor leaves an ordered job at least half the hold before its hand-back, so that
  // a job handed back and taken again always gets to its next attempt.
  return LaneHold();
}

std::optional<std::chrono::milliseconds> JobConsumer::ProceedInOrder(const Route& route,
                                                                     HeldDelivery& held) {
  const InFlight in_flight(*metrics_);
  const Delivery& delivery = held.delivery;
  Metrics::TargetSeries* series = metrics_->KnownTarget(held.job->Lane());
  if (series != nullptr) {
    metrics_->OrderedHead(
        *series, std::chrono::duration<double>(held.first_taken.time_since_epoch()).count());
    if (ordered_progress_.CountDue(held.ordered_queue, env_.SteadyNow())) {
      Result<uint32_t> ready = route.moves.ReadyCount(held.ordered_queue);
      if (ready.ok()) metrics_->OrderedWaiting(*series, int64_t{*ready} + 1);
    }
  }
  const auto placed = [&] {
    route.ack();
    ordered_progress_.Forget(held.ordered_queue);
    if (series != nullptr) metrics_->OrderedHead(*series, 0);
  };
  for (;;) {
    const auto now = env_.SteadyNow();
    if (now < held.next_due) {
      // Woken early (another job of its lane finished): the wait is not over.
      return std::chrono::ceil<std::chrono::milliseconds>(held.next_due - now);
    }
    if (held.spent) {
      // Every attempt is made; the jobs behind it wait until its dead letter is stored.
      const Error stored = route.moves.ToDeadQueue(delivery, held.attempts, held.last_error);
      if (!stored) {
        placed();
        return std::nullopt;
      }
      log_.Error(Error::Wrap("Failed to dead-letter event rabbitmq: ", stored).text());
      if (!route.channel.CheckOpen()) return std::nullopt;  // handed out again by the broker
      return RestInOrder(held, held.attempt, DeadLetterRetry(held), /*within_hold=*/false);
    }
    // The broker may have closed the connection while the head rested (the reading task reads
    // nothing while the lanes are full) and handed the job to another consumer, which may have
    // delivered it and the jobs behind it by now: an attempt would repeat it after them. What
    // has already arrived tells; the broker hands the job out again.
    if (!route.channel.CheckOpen()) return std::nullopt;
    const int attempt = held.attempt;
    const JobOutcome outcome = held.job->Attempt(attempt, attempt == held.attempts);
    switch (outcome.kind) {
      case JobOutcome::Kind::kDelivered:
        placed();
        return std::nullopt;
      case JobOutcome::Kind::kDropped:
        metrics_->JobDiscarded();
        placed();
        return std::nullopt;
      case JobOutcome::Kind::kDeferred:
        // Every wait stays with the job: a delay queue would let the jobs behind it pass. A
        // protection's wait is not cut to the hold: cut, it would only be asked again at once.
        return RestInOrder(held, attempt, outcome.after, /*within_hold=*/false);
      case JobOutcome::Kind::kFailed:
        break;
    }
    if (attempt == held.attempts) {
      metrics_->JobDiscarded();
      if (!settings_.DeadLetters) {
        placed();
        return std::nullopt;
      }
      held.spent = true;
      held.last_error = outcome.error.text();
      // Kept before the dead letter is tried: a job that comes back after its channel closed
      // (the dead letter refused, or its acknowledgement lost) must never repeat an attempt.
      KeepProgress(held);
      continue;
    }
    return RestInOrder(held, attempt + 1,
                       std::max(held.waits[static_cast<size_t>(attempt - 1)], outcome.after),
                       /*within_hold=*/true);
  }
}

std::chrono::milliseconds JobConsumer::RestInOrder(HeldDelivery& held, int next_attempt,
                                                   std::chrono::milliseconds wait,
                                                   bool within_hold) {
  const auto now = env_.SteadyNow();
  if (within_hold && settings_.QueueType == BrokerQueueType::kQuorum) {
    // A quorum queue cannot take the job back in its place: its rest ends within the hold.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(LaneHold() - (now - held.received));
    wait = std::clamp(left, std::chrono::milliseconds(0), wait);
  }
  held.attempt = next_attempt;
  held.next_due = now + wait;
  KeepProgress(held);
  return wait;
}

void JobConsumer::KeepProgress(const HeldDelivery& held) {
  ordered_progress_.Remember(
      held.ordered_queue, held.delivery.body,
      {held.attempt, held.next_due, held.spent, held.last_error, held.first_taken});
}

std::chrono::milliseconds JobConsumer::DeadLetterRetry(const HeldDelivery& held) const {
  const std::chrono::milliseconds wait = timings_.retry_waits.front();
  if (settings_.QueueType != BrokerQueueType::kQuorum) return wait;
  // A quorum queue would put the head behind the later jobs if it were handed back: the next
  // try comes within the hold, so that a broker that takes the dead letter again soon finds
  // the head still in hand. Never sooner than the shortest deferral, though: near the hold's
  // end the broker would otherwise be asked again at once, over and over.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      LaneHold() - (env_.SteadyNow() - held.received));
  return std::max(std::min(wait, left), std::min(wait, timings_.defer_waits.front()));
}

void JobConsumer::HandBack(const Route& route, const HeldDelivery& held) {
  // Its progress stays in ordered_progress_: the broker hands it out again at once, to this
  // consumer, and it goes on from there.
  if (settings_.QueueType == BrokerQueueType::kQuorum) {
    if (held.spent) {
      log_.Error("Failed to hold ordered event rabbitmq: " + held.ordered_queue +
                 " head handed back at the hold limit with its dead letter not stored: a quorum "
                 "queue puts it behind any later jobs, whose attempts start before its dead "
                 "letter is stored, and after them it comes back with its attempts to make "
                 "again");
    } else {
      log_.Error("Failed to hold ordered event rabbitmq: " + held.ordered_queue +
                 " handed back at the hold limit; a quorum queue puts it behind the later jobs");
    }
  }
  route.hand_back();
}

std::optional<std::chrono::milliseconds> JobConsumer::Proceed(const Route& route,
                                                              HeldDelivery& held, bool in_lane,
                                                              std::stop_token stop) {
  if (!held.ordered_queue.empty()) return ProceedInOrder(route, held);
  const InFlight in_flight(*metrics_);
  const Delivery& delivery = held.delivery;
  if (held.spent) {
    // Its attempts were made (and the job counted as discarded) before; only its dead letter
    // is missing.
    const std::string last_error = FieldText(delivery.headers, kDeadLastErrorHeader).value_or("");
    if (settings_.DeadLetters)
      Bury(route, delivery, held.attempts, last_error, stop);
    else
      route.ack();
    return std::nullopt;
  }
  for (;;) {
    const int attempt = held.attempt;
    const JobOutcome outcome = held.job->Attempt(attempt, attempt == held.attempts);
    switch (outcome.kind) {
      case JobOutcome::Kind::kDelivered:
        route.ack();
        return std::nullopt;
      case JobOutcome::Kind::kDropped:
        metrics_->JobDiscarded();
        route.ack();
        return std::nullopt;
      case JobOutcome::Kind::kDeferred: {
        // A limit's moment is spent in the lane, without a worker, when the hold allows it.
        const auto held_for = env_.SteadyNow() - held.received;
        if (in_lane && outcome.moment && outcome.after <= kLongestLaneWait &&
            held_for + outcome.after < LaneHold()) {
          return outcome.after;
        }
        // The same attempt later, from a delay queue: a deferred job never holds a worker that
        // another target's jobs could use.
        if (Defer(route, delivery, attempt, outcome.after, held.received, stop) !=
            Placed::kInline) {
          return std::nullopt;
        }
        continue;
      }
      case JobOutcome::Kind::kFailed:
        break;
    }
    if (attempt == held.attempts) {
      metrics_->JobDiscarded();
      if (settings_.DeadLetters) {
        Bury(route, delivery, held.attempts, outcome.error.text(), stop);
      } else {
        route.ack();
      }
      return std::nullopt;
    }
    std::chrono::milliseconds wait = held.waits[static_cast<size_t>(attempt - 1)];
    std::chrono::milliseconds queued_wait = wait;
    if (outcome.after > wait) {
      // The endpoint asked for a longer pause; in a delay queue it is rounded up so that such
      // waits share a few queues.
      wait = outcome.after;
      queued_wait = std::max(wait, RoundUpWait(timings_.defer_waits, wait));
    }
    if (PlaceWait(route, delivery, attempt + 1, wait, queued_wait, held.received, stop) !=
        Placed::kInline) {
      return std::nullopt;
    }
    held.attempt = attempt + 1;
  }
}

JobConsumer::Placed JobConsumer::Defer(const Route& route, const Delivery& delivery, int attempt,
                                       std::chrono::milliseconds after,
                                       std::chrono::steady_clock::time_point received,
                                       std::stop_token stop) {
  // The broker already hands the job out again: a copy would deliver it twice.
  if (!route.channel.CheckOpen()) return Placed::kGone;
  const Error moved =
      route.moves.ToDelayQueue(delivery, attempt, RoundUpWait(timings_.defer_waits, after));
  if (!moved) {
    route.ack();
    return Placed::kMoved;
  }
  // The job stays with us: wait here, and let the broker decide. Never longer than the delay
  // queue would have held it, nor past the hold limit: a deferral can ask for a day (a breaker's
  // cool-off), and a delivery held past the broker's acknowledgement timeout is handed out
  // again. The job is admitted or deferred (and its copy tried) again after the wait.
  log_.Error(Error::Wrap("Failed to delay event rabbitmq: ", moved).text());
  return env_.WaitFor(HeldDeferral(after, received), stop) ? Placed::kInline : Placed::kStopped;
}

std::chrono::milliseconds JobConsumer::HeldDeferral(
    std::chrono::milliseconds after, std::chrono::steady_clock::time_point received) const {
  const auto held =
      std::chrono::duration_cast<std::chrono::milliseconds>(env_.SteadyNow() - received);
  const std::chrono::milliseconds left = hold_.unacked_hold - hold_.attempt_allowance - held;
  // At least the shortest deferral, so that a broker that keeps refusing the copies is not
  // asked again at once; past the hold limit the broker takes the job back and the next
  // placement finds the channel closed.
  return std::max(std::min({after, RoundUpWait(timings_.defer_waits, after), left}),
                  std::min(after, timings_.defer_waits.front()));
}

JobConsumer::Placed JobConsumer::PlaceWait(const Route& route, const Delivery& delivery,
                                           int next_attempt, std::chrono::milliseconds wait,
                                           std::chrono::milliseconds queued_wait,
                                           std::chrono::steady_clock::time_point received,
                                           std::stop_token stop) {
  const auto held =
      std::chrono::duration_cast<std::chrono::milliseconds>(env_.SteadyNow() - received);
  if (!HoldWaitInline(delivery_.Retries, hold_, held, wait)) {
    // The broker already hands the job out again: a copy would deliver it twice.
    if (!route.channel.CheckOpen()) return Placed::kGone;
    const Error moved = route.moves.ToDelayQueue(delivery, next_attempt, queued_wait);
    if (!moved) {
      route.ack();
      return Placed::kMoved;
    }
    // The job stays with us: wait here as before, and let the broker decide.
    log_.Error(Error::Wrap("Failed to delay event rabbitmq: ", moved).text());
  }
  return env_.WaitFor(wait, stop) ? Placed::kInline : Placed::kStopped;
}

bool JobConsumer::Bury(const Route& route, const Delivery& delivery, int attempts,
                       const std::string& last_error, std::stop_token stop) {
  for (;;) {
    const Error stored = route.moves.ToDeadQueue(delivery, attempts, last_error);
    if (!stored) {
      route.ack();
      return true;
    }
    log_.Error(Error::Wrap("Failed to dead-letter event rabbitmq: ", stored).text());
    // The attempts are spent and must not be made again: the job waits in a delay queue
    // marked as spent, and its dead letter is tried again when it comes back. The jobs behind
    // it flow meanwhile.
    if (!route.channel.CheckOpen()) return true;  // handed out again by the broker
    const std::chrono::milliseconds wait = timings_.retry_waits.front();
    const Error moved = route.moves.ToDelayQueue(delivery, kSpentAttempt, wait, last_error);
    if (!moved) {
      route.ack();
      return true;
    }
    log_.Error(Error::Wrap("Failed to delay event rabbitmq: ", moved).text());
    // Neither queue takes it now: keep it and try again after the wait.
    if (!env_.WaitFor(wait, stop)) return true;
  }
}

}  // namespace whk
