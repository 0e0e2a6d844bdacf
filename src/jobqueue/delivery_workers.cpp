#include "jobqueue/delivery_workers.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace whk {
namespace {

// Runs `job` and returns the description of whatever escaped it.
std::optional<std::string> RunGuarded(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
  return std::nullopt;
}

WorkersOutcome ConsumeOneAtATime(BrokerChannel& channel, const DeliveryJob& job,
                                 std::stop_token stop) {
  WorkersOutcome outcome;
  for (;;) {
    Result<Delivery> delivery = channel.NextDelivery(stop);
    if (!delivery.ok()) {
      if (!stop.stop_requested()) outcome.stream_end = delivery.error();
      return outcome;
    }
    const uint64_t tag = delivery->delivery_tag;
    bool go_on = true;
    outcome.panic = RunGuarded([&] {
      go_on = job(
          *delivery, [&channel, tag] { channel.Ack(tag).IgnoreError(); }, stop);
    });
    if (outcome.panic || !go_on || stop.stop_requested()) return outcome;
  }
}

// State shared by the consumer task and its workers.
struct WorkQueue {
  Mutex mu;
  CondVar consumer_wakeup;                      // an ack queued, a job finished, a panic, a stop
  CondVar work_wakeup;                          // a delivery queued, or closing
  std::deque<Delivery> pending GUARDED_BY(mu);  // handed out, not yet taken by a worker
  std::vector<uint64_t> acks GUARDED_BY(mu);    // queued by workers, not yet sent
  int unfinished GUARDED_BY(mu) = 0;            // handed out and not yet finished
  bool closing GUARDED_BY(mu) = false;          // no more deliveries will come
  bool end_requested GUARDED_BY(mu) = false;    // a job asked for the end of the cycle
  std::optional<std::string> panic GUARDED_BY(mu);
  // Requested to cut the consumer's current wait for a delivery short (an ack is queued).
  std::stop_source delivery_wait GUARDED_BY(mu);
};

void QueueAck(WorkQueue& queue, uint64_t tag) {
  MutexLock lock(queue.mu);
  queue.acks.push_back(tag);
  queue.delivery_wait.request_stop();
  queue.consumer_wakeup.NotifyAll();
}

void WorkerLoop(WorkQueue& queue, const DeliveryJob& job, std::stop_source& jobs_stop) {
  for (;;) {
    Delivery delivery;
    {
      MutexLock lock(queue.mu);
      while (queue.pending.empty() && !queue.closing) queue.work_wakeup.Wait(queue.mu);
      if (queue.pending.empty()) return;
      delivery = std::move(queue.pending.front());
      queue.pending.pop_front();
    }
    const uint64_t tag = delivery.delivery_tag;
    bool end = false;
    std::optional<std::string> panic = RunGuarded([&] {
      // Once the jobs are stopping, a delivery not yet started stays unacknowledged.
      if (jobs_stop.stop_requested()) return;
      end = !job(
          delivery, [&queue, tag] { QueueAck(queue, tag); }, jobs_stop.get_token());
    });
    if (panic) jobs_stop.request_stop();
    MutexLock lock(queue.mu);
    if (end) queue.end_requested = true;
    if (panic && !queue.panic) queue.panic = std::move(panic);
    --queue.unfinished;
    queue.delivery_wait.request_stop();
    queue.consumer_wakeup.NotifyAll();
  }
}

// Sends the queued acknowledgements on the consumer's task.
void SendAcks(WorkQueue& queue, BrokerChannel& channel) {
  std::vector<uint64_t> acks;
  {
    MutexLock lock(queue.mu);
    acks.swap(queue.acks);
  }
  for (const uint64_t tag : acks) channel.Ack(tag).IgnoreError();
}

WorkersOutcome ConsumeWithWorkers(BrokerChannel& channel, int workers, const DeliveryJob& job,
                                  std::stop_token stop) {
  WorkQueue queue;
  WorkersOutcome outcome;
  // The jobs stop when the caller asks for it, or when one job panicked.
  std::stop_source jobs_stop;
  const std::stop_token jobs_token = jobs_stop.get_token();
  const std::stop_callback forward(stop, [&jobs_stop] { jobs_stop.request_stop(); });
  const std::stop_callback wake(jobs_token, [&queue] {
    MutexLock lock(queue.mu);
    queue.delivery_wait.request_stop();
    queue.consumer_wakeup.NotifyAll();
  });

  std::vector<std::jthread> threads;
  threads.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&queue, &job, &jobs_stop] { WorkerLoop(queue, job, jobs_stop); });
  }

  for (;;) {
    SendAcks(queue, channel);
    std::stop_token wait_token;
    {
      MutexLock lock(queue.mu);
      if (jobs_token.stop_requested() || queue.end_requested) break;
      // With every worker busy the broker sends nothing more (the prefetch count is the
      // number of workers), so wait here for a job to finish instead of on the socket.
      if (queue.unfinished >= workers) {
        while (queue.unfinished >= workers && queue.acks.empty() && !queue.end_requested &&
               !jobs_token.stop_requested()) {
          queue.consumer_wakeup.Wait(queue.mu);
        }
        continue;
      }
      // A fresh wait: an ack queued from now on cuts it short. One queued before is sent
      // first (the loop comes back here at once).
      if (!queue.acks.empty()) continue;
      queue.delivery_wait = std::stop_source();
      wait_token = queue.delivery_wait.get_token();
    }
    Result<Delivery> delivery = channel.NextDelivery(wait_token);
    if (!delivery.ok()) {
      if (jobs_token.stop_requested()) break;
      if (wait_token.stop_requested() && channel.is_open()) continue;  // woken for an ack
      outcome.stream_end = delivery.error();
      break;
    }
    {
      MutexLock lock(queue.mu);
      queue.pending.push_back(std::move(delivery).value());
      ++queue.unfinished;
    }
    queue.work_wakeup.NotifyOne();
  }

  // No more deliveries: let the workers finish what they hold, sending their acks meanwhile.
  {
    MutexLock lock(queue.mu);
    queue.closing = true;
  }
  queue.work_wakeup.NotifyAll();
  for (;;) {
    SendAcks(queue, channel);
    MutexLock lock(queue.mu);
    if (queue.unfinished == 0 && queue.acks.empty()) break;
    while (queue.unfinished > 0 && queue.acks.empty()) queue.consumer_wakeup.Wait(queue.mu);
  }
  threads.clear();  // joins the workers, which return once `closing` is seen
  MutexLock lock(queue.mu);
  outcome.panic = std::move(queue.panic);
  return outcome;
}

}  // namespace

WorkersOutcome ConsumeDeliveries(BrokerChannel& channel, int workers, const DeliveryJob& job,
                                 std::stop_token stop) {
  if (workers <= 1) return ConsumeOneAtATime(channel, job, stop);
  return ConsumeWithWorkers(channel, workers, job, stop);
}

}  // namespace whk
