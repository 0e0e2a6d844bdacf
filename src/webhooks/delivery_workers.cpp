#include "webhooks/delivery_workers.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace whk {
namespace {

// State shared by the consumer task and its workers; every field is guarded by mu.
struct WorkQueue {
  std::mutex mu;
  std::condition_variable_any consumer_wakeup;  // an ack queued, a job finished, a panic
  std::condition_variable work_wakeup;          // a delivery queued, or closing
  std::deque<Delivery> pending;                 // handed out, not yet taken by a worker
  std::vector<uint64_t> acks;                   // queued by workers, not yet sent
  int unfinished = 0;                           // handed out and not yet finished
  bool closing = false;                         // no more deliveries will come
  bool end_requested = false;                   // a job asked for the end of the cycle
  std::optional<std::string> panic;
};

void WorkerLoop(WorkQueue& queue, const DeliveryJob& job, std::stop_source& jobs_stop) {
  for (;;) {
    Delivery delivery;
    {
      std::unique_lock lock(queue.mu);
      queue.work_wakeup.wait(lock, [&] { return !queue.pending.empty() || queue.closing; });
      if (queue.pending.empty()) return;
      delivery = std::move(queue.pending.front());
      queue.pending.pop_front();
    }
    const uint64_t tag = delivery.delivery_tag;
    const DeliveryAck ack = [&queue, tag] {
      {
        std::lock_guard lock(queue.mu);
        queue.acks.push_back(tag);
      }
      queue.consumer_wakeup.notify_all();
    };
    std::optional<std::string> panic;
    try {
      // Once the jobs are stopping, a delivery not yet started stays unacknowledged.
      if (!jobs_stop.stop_requested() && !job(delivery, ack, jobs_stop.get_token())) {
        std::lock_guard lock(queue.mu);
        queue.end_requested = true;
      }
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown exception";
    }
    if (panic) jobs_stop.request_stop();
    {
      std::lock_guard lock(queue.mu);
      if (panic && !queue.panic) queue.panic = std::move(panic);
      --queue.unfinished;
    }
    queue.consumer_wakeup.notify_all();
  }
}

// Sends the queued acknowledgements; their errors are ignored, as on the one-at-a-time path
// (a closed channel means the broker hands the jobs out again).
void SendAcks(WorkQueue& queue, BrokerChannel& channel) {
  std::vector<uint64_t> acks;
  {
    std::lock_guard lock(queue.mu);
    acks.swap(queue.acks);
  }
  for (const uint64_t tag : acks) channel.Ack(tag).IgnoreError();
}

}  // namespace

WorkersOutcome ConsumeWithWorkers(BrokerChannel& channel, int workers, const DeliveryJob& job,
                                  std::stop_token stop) {
  WorkQueue queue;
  WorkersOutcome outcome;
  // The jobs stop when the caller asks for it, or when one job panicked.
  std::stop_source jobs_stop;
  const std::stop_callback forward(stop, [&jobs_stop] { jobs_stop.request_stop(); });

  std::vector<std::jthread> threads;
  threads.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&queue, &job, &jobs_stop] { WorkerLoop(queue, job, jobs_stop); });
  }

  const std::stop_token jobs_token = jobs_stop.get_token();
  for (;;) {
    SendAcks(queue, channel);
    if (jobs_token.stop_requested()) break;
    {
      std::lock_guard lock(queue.mu);
      if (queue.end_requested) break;
    }
    {
      // With every worker busy the broker sends nothing more (the prefetch count is the
      // number of workers), so wait here for a job to finish instead of on the socket.
      std::unique_lock lock(queue.mu);
      if (queue.unfinished >= workers) {
        queue.consumer_wakeup.wait(lock, jobs_token, [&] {
          return queue.unfinished < workers || !queue.acks.empty() || queue.end_requested;
        });
        continue;
      }
    }
    Result<Delivery> delivery = channel.NextDelivery(jobs_token);
    if (!delivery.ok()) {
      if (!jobs_token.stop_requested()) outcome.stream_end = delivery.error();
      break;
    }
    {
      std::lock_guard lock(queue.mu);
      queue.pending.push_back(std::move(delivery).value());
      ++queue.unfinished;
    }
    queue.work_wakeup.notify_one();
  }

  // No more deliveries: let the workers finish what they hold, sending their acks meanwhile.
  {
    std::lock_guard lock(queue.mu);
    queue.closing = true;
  }
  queue.work_wakeup.notify_all();
  for (;;) {
    SendAcks(queue, channel);
    std::unique_lock lock(queue.mu);
    if (queue.unfinished == 0 && queue.acks.empty()) break;
    queue.consumer_wakeup.wait(lock, [&] { return queue.unfinished == 0 || !queue.acks.empty(); });
  }
  threads.clear();  // joins the workers, which return once `closing` is seen
  outcome.panic = std::move(queue.panic);
  return outcome;
}

}  // namespace whk
