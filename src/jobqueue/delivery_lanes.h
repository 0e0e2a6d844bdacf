// ConsumeInLanes: a consumer's deliveries held in one lane per target and served by several
// worker tasks in turn, so that a job whose target asks it to wait a moment waits in its lane
// without holding a worker.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "jobqueue/delivery_workers.h"
#include "queue/broker_channel.h"

namespace whk {

// One held delivery, as the lanes see it. Used by one worker at a time.
class LaneJob {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~LaneJob() = default;

  // Jobs of one lane are started in the order they arrived.
  virtual const std::string& lane() const = 0;

  // A job of an ordered queue: it always joins its lane, however full (its queue hands out
  // one job at a time), and never leaves for a delay queue.
  virtual bool keeps_order() const { return false; }

  // A job still waiting in its lane at this time is run at once as `overdue`: it must leave
  // the consumer (the broker hands out again a delivery held too long).
  virtual Clock::time_point leave_by() const = 0;

  // Runs the job: its attempts and waits until it is placed (acknowledged, moved, or left to
  // the broker), then none; or how long it must wait in its lane before it is run again,
  // when its target's limit asks for a moment. `overdue`: place it without an attempt.
  virtual std::optional<std::chrono::milliseconds> Run(bool overdue, std::stop_token stop) = 0;
};

// Makes the lane job of a delivery just taken; `ack` acknowledges it and `hand_back` gives it
// back to the broker (basic.reject with requeue), each from any thread, at most one of them.
using LaneIntake = std::function<std::unique_ptr<LaneJob>(Delivery delivery, DeliveryAck ack,
                                                          DeliveryAck hand_back)>;

// Takes deliveries from `channel` (whose consumers are registered with prefetch counts that
// add up to `held`, at least `workers`) into their lanes. `workers` worker tasks take ready lanes
// in turn: a lane is ready when it has a job waiting and no wait of a moment is pending, so one
// busy target cannot take every worker from the others. A job that must wait a moment goes
// back to the head of its lane, and the lane rests until then, or until another of its jobs
// finishes (a place in flight may have come free); it does not rest at all when another of its
// jobs finished while it ran. Acknowledgements are sent on the calling task as soon as they
// are queued.
//
// A lane holds at most LaneShare waiting jobs, so that a target with a long backlog cannot
// fill the consumer and hide the other targets' jobs queued behind its own on the broker: a job
// that arrives when its lane is full is run at once as overdue (it goes to a delay queue),
// unless it keeps its order.
//
// Returns once the delivery stream has ended or `stop` was requested, and every job running
// has finished; jobs still waiting in their lanes are left unacknowledged (the broker hands
// them out again once the channel closes). An exception escaping a job stops taking
// deliveries and requests the other jobs' stop; its description is returned.
// The most jobs one lane keeps waiting: half the held deliveries, at least the workers.
int LaneShare(int workers, int held);

WorkersOutcome ConsumeInLanes(BrokerChannel& channel, int workers, int held,
                              const LaneIntake& intake, std::stop_token stop);

}  // namespace whk
