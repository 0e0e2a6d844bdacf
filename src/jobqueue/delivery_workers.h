// ConsumeDeliveries: a consumer's deliveries handled one at a time on the consumer's own task,
// or by several worker tasks at once.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "queue/broker_channel.h"

namespace whk {

// Sends the acknowledgement of the delivery it was handed with; safe from any thread. Its
// error is ignored: a channel closed meanwhile means the broker hands the job out again.
using DeliveryAck = std::function<void()>;

// Handles one delivery completely: decoding, attempts, waits (ended early when `stop` is
// requested) and at most one call of `ack`. False asks for the end of the cycle: no further
// deliveries are taken, and the jobs in hand finish.
using DeliveryJob =
    std::function<bool(const Delivery& delivery, const DeliveryAck& ack, std::stop_token stop)>;

struct WorkersOutcome {
  Error stream_end;                  // why NextDelivery ended the stream (none on stop)
  std::optional<std::string> panic;  // what escaped a job, if anything did
};

// Takes deliveries from `channel` (whose consumer is registered with a prefetch count of
// `workers`). With one worker each delivery is handled on the calling task before the next is
// taken. With more, each goes to one of `workers` worker tasks, so that up to `workers` jobs
// run at once; only the calling task takes deliveries, and an acknowledgement is sent as soon
// as its job ends (the wait for the next delivery is cut short for it), so no finished job
// stays unacknowledged on a quiet queue. A job that hangs holds only its own worker. Returns
// once the delivery stream has ended or `stop` was requested, and every job handed out has
// finished. An exception escaping a job stops taking deliveries and requests the other jobs'
// stop (cutting their waits short, so those jobs stay unacknowledged and come back); its
// description is returned.
WorkersOutcome ConsumeDeliveries(BrokerChannel& channel, int workers, const DeliveryJob& job,
                                 std::stop_token stop);

}  // namespace whk
