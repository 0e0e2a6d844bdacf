// ConsumeWithWorkers: a consumer's deliveries handled by several worker tasks at once, while
// every library call of the connection stays on the consumer's own task.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "queue/broker_channel.h"

namespace whk {

// Queues the acknowledgement of the delivery it was handed with; safe from any thread.
using DeliveryAck = std::function<void()>;

// Handles one delivery completely on a worker task: decoding, attempts, waits (ended early
// when `stop` is requested) and at most one call of `ack`. False asks for the end of the
// cycle: no further deliveries are taken, and the jobs in hand finish.
using DeliveryJob =
    std::function<bool(const Delivery& delivery, const DeliveryAck& ack, std::stop_token stop)>;

struct WorkersOutcome {
  Error stream_end;                  // why NextDelivery ended the stream (none on stop)
  std::optional<std::string> panic;  // what escaped a job, if anything did
};

// Takes deliveries from `channel` (whose consumer is registered with a prefetch count of
// `workers`) and hands each to one of `workers` worker tasks, so that up to `workers` jobs run
// at once. Only the calling task touches the channel: acknowledgements that workers queue are
// sent by it, before it waits for the next delivery and while it waits for a free worker.
// A job that hangs holds only its own worker. Returns once the delivery stream has ended or
// `stop` was requested, and every job handed out has finished (its acknowledgement sent, or
// attempted on a channel that may have closed meanwhile). An exception escaping a job stops
// taking deliveries and requests the other jobs' stop (cutting their waits short, so those
// jobs stay unacknowledged and come back); its description is returned.
WorkersOutcome ConsumeWithWorkers(BrokerChannel& channel, int workers, const DeliveryJob& job,
                                  std::stop_token stop);

}  // namespace whk
