#include "jobqueue/delivery_lanes.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace whk {
namespace {

using Clock = LaneJob::Clock;

struct Lane {
  std::deque<std::unique_ptr<LaneJob>> waiting;  // in arrival order, the oldest first
  Clock::time_point rests_until;                 // no job starts before then
};

// State shared by the consumer task and its workers.
struct Lanes {
  Mutex mu;
  CondVar consumer_wakeup;  // an ack queued, a job finished, a panic, a stop
  CondVar work_wakeup;      // a job arrived, a lane woke, closing
  // Lanes with waiting jobs only, so that jobs to ever new endpoints leave nothing behind.
  std::map<std::string, Lane, std::less<>> lanes GUARDED_BY(mu);
  std::string turn GUARDED_BY(mu);  // the lane served last: the next turn starts after it
  // For each lane with jobs on workers: how many, and how many of its jobs finished since the
  // first of them started. A job that asks for a rest while another of its lane finished has
  // missed that wake-up (it was on a worker, not in its lane): it does not rest.
  struct Running {
    int jobs = 0;
    uint64_t finished = 0;
  };
  std::map<std::string, Running, std::less<>> running_lanes GUARDED_BY(mu);
  // Jobs that arrived when their lane was full: they leave at once, without an attempt.
  std::deque<std::unique_ptr<LaneJob>> leaving GUARDED_BY(mu);
  std::vector<std::pair<uint64_t, bool>> acks GUARDED_BY(mu);  // tag, hand back
  int held GUARDED_BY(mu) = 0;     // taken from the broker, not yet finished
  int running GUARDED_BY(mu) = 0;  // on a worker now
  bool closing GUARDED_BY(mu) = false;
  bool end_requested GUARDED_BY(mu) = false;
  std::optional<std::string> panic GUARDED_BY(mu);
  std::stop_source delivery_wait GUARDED_BY(mu);
};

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

void QueueAck(Lanes& lanes, uint64_t tag, bool hand_back) {
  MutexLock lock(lanes.mu);
  lanes.acks.emplace_back(tag, hand_back);
  lanes.delivery_wait.request_stop();
  lanes.consumer_wakeup.NotifyAll();
}

void SendAcks(Lanes& lanes, BrokerChannel& channel) {
  std::vector<std::pair<uint64_t, bool>> acks;
  {
    MutexLock lock(lanes.mu);
    acks.swap(lanes.acks);
  }
  for (const auto& [tag, hand_back] : acks) {
    (hand_back ? channel.Requeue(tag) : channel.Ack(tag)).IgnoreError();
  }
}

struct Pick {
  std::unique_ptr<LaneJob> job;
  bool overdue = false;
  std::optional<Clock::time_point> next_wake;  // when nothing was picked
};

// The next job to run: an overdue one first (the oldest job of a lane is at its head), else the
// head of the next ready lane after the one served last.
Pick PickJob(Lanes& lanes, Clock::time_point now) REQUIRES(lanes.mu) {
  Pick pick;
  if (!lanes.leaving.empty()) {
    pick.job = std::move(lanes.leaving.front());
    lanes.leaving.pop_front();
    pick.overdue = true;
    return pick;
  }
  for (auto it = lanes.lanes.begin(); it != lanes.lanes.end(); ++it) {
    if (it->second.waiting.front()->leave_by() > now) continue;
    pick.job = std::move(it->second.waiting.front());
    pick.overdue = true;
    it->second.waiting.pop_front();
    if (it->second.waiting.empty()) lanes.lanes.erase(it);
    return pick;
  }
  // The lanes after the one served last, then from the first one round to it.
  const auto after = lanes.lanes.upper_bound(lanes.turn);
  auto ready = lanes.lanes.end();
  for (auto it = after; it != lanes.lanes.end() && ready == lanes.lanes.end(); ++it) {
    if (it->second.rests_until <= now) ready = it;
  }
  for (auto it = lanes.lanes.begin(); it != after && ready == lanes.lanes.end(); ++it) {
    if (it->second.rests_until <= now) ready = it;
  }
  if (ready != lanes.lanes.end()) {
    pick.job = std::move(ready->second.waiting.front());
    ready->second.waiting.pop_front();
    lanes.turn = ready->first;
    if (ready->second.waiting.empty()) lanes.lanes.erase(ready);
    return pick;
  }
  for (const auto& [name, lane] : lanes.lanes) {
    const Clock::time_point wake = std::min(lane.rests_until, lane.waiting.front()->leave_by());
    if (!pick.next_wake || wake < *pick.next_wake) pick.next_wake = wake;
  }
  return pick;
}

void WorkerLoop(Lanes& lanes, std::stop_source& jobs_stop) {
  for (;;) {
    Pick pick;
    uint64_t finished_before = 0;
    {
      MutexLock lock(lanes.mu);
      for (;;) {
        if (lanes.closing || jobs_stop.stop_requested()) return;
        pick = PickJob(lanes, Clock::now());
        if (pick.job) {
          Lanes::Running& running = lanes.running_lanes[pick.job->lane()];
          ++running.jobs;
          finished_before = running.finished;
          break;
        }
        if (pick.next_wake) {
          lanes.work_wakeup.WaitUntil(lanes.mu, *pick.next_wake);
        } else {
          lanes.work_wakeup.Wait(lanes.mu);
        }
      }
      ++lanes.running;
    }
    std::optional<std::chrono::milliseconds> rest;
    std::optional<std::string> panic =
        RunGuarded([&] { rest = pick.job->Run(pick.overdue, jobs_stop.get_token()); });
    if (panic) jobs_stop.request_stop();
    MutexLock lock(lanes.mu);
    --lanes.running;
    if (panic && !lanes.panic) lanes.panic = std::move(panic);
    const std::string name = pick.job->lane();
    const auto running = lanes.running_lanes.find(name);
    const bool lane_finished_meanwhile = running->second.finished != finished_before;
    if (--running->second.jobs == 0) lanes.running_lanes.erase(running);
    if (rest && !panic) {
      Lane& lane = lanes.lanes[name];
      lane.waiting.push_front(std::move(pick.job));
      lane.rests_until = lane_finished_meanwhile ? Clock::time_point() : Clock::now() + *rest;
    } else {
      --lanes.held;
      if (const auto still = lanes.running_lanes.find(name); still != lanes.running_lanes.end()) {
        ++still->second.finished;
      }
      // A job of the lane finished: a place in flight may have come free for the one resting.
      if (const auto it = lanes.lanes.find(name); it != lanes.lanes.end()) {
        it->second.rests_until = Clock::time_point();
      }
      lanes.delivery_wait.request_stop();
    }
    lanes.consumer_wakeup.NotifyAll();
    lanes.work_wakeup.NotifyAll();
  }
}

}  // namespace

int LaneShare(int workers, int held) { return std::max(workers, held / 2); }

WorkersOutcome ConsumeInLanes(BrokerChannel& channel, int workers, int held,
                              const LaneIntake& intake, std::stop_token stop) {
  Lanes lanes;
  WorkersOutcome outcome;
  held = std::max(held, workers);
  const size_t lane_share = static_cast<size_t>(LaneShare(workers, held));
  std::stop_source jobs_stop;
  const std::stop_token jobs_token = jobs_stop.get_token();
  const std::stop_callback forward(stop, [&jobs_stop] { jobs_stop.request_stop(); });
  const std::stop_callback wake(jobs_token, [&lanes] {
    MutexLock lock(lanes.mu);
    lanes.delivery_wait.request_stop();
    lanes.consumer_wakeup.NotifyAll();
    lanes.work_wakeup.NotifyAll();
  });

  std::vector<std::jthread> threads;
  threads.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&lanes, &jobs_stop] { WorkerLoop(lanes, jobs_stop); });
  }

  for (;;) {
    SendAcks(lanes, channel);
    std::stop_token wait_token;
    {
      MutexLock lock(lanes.mu);
      if (jobs_token.stop_requested() || lanes.end_requested) break;
      // With `held` deliveries in hand the broker sends nothing more (the prefetch count).
      if (lanes.held >= held) {
        while (lanes.held >= held && lanes.acks.empty() && !jobs_token.stop_requested()) {
          lanes.consumer_wakeup.Wait(lanes.mu);
        }
        continue;
      }
      if (!lanes.acks.empty()) continue;
      lanes.delivery_wait = std::stop_source();
      wait_token = lanes.delivery_wait.get_token();
    }
    Result<Delivery> delivery = channel.NextDelivery(wait_token);
    if (!delivery.ok()) {
      if (jobs_token.stop_requested()) break;
      if (wait_token.stop_requested() && channel.is_open()) continue;  // woken for an ack
      outcome.stream_end = delivery.error();
      break;
    }
    const uint64_t tag = delivery->delivery_tag;
    std::unique_ptr<LaneJob> job;
    std::optional<std::string> panic = RunGuarded([&] {
      job = intake(
          std::move(delivery).value(), [&lanes, tag] { QueueAck(lanes, tag, false); },
          [&lanes, tag] { QueueAck(lanes, tag, true); });
    });
    if (panic) {
      jobs_stop.request_stop();
      MutexLock lock(lanes.mu);
      lanes.panic = std::move(panic);
      break;
    }
    {
      MutexLock lock(lanes.mu);
      const std::string& name = job->lane();
      auto it = lanes.lanes.find(name);
      if (it == lanes.lanes.end()) it = lanes.lanes.emplace(name, Lane()).first;
      if (it->second.waiting.size() >= lane_share && !job->keeps_order()) {
        lanes.leaving.push_back(std::move(job));
      } else {
        it->second.waiting.push_back(std::move(job));
      }
      ++lanes.held;
    }
    lanes.work_wakeup.NotifyOne();
  }

  // No more deliveries: the jobs running finish, sending their acks meanwhile; the jobs in
  // the lanes stay unacknowledged.
  {
    MutexLock lock(lanes.mu);
    lanes.closing = true;
  }
  lanes.work_wakeup.NotifyAll();
  for (;;) {
    SendAcks(lanes, channel);
    MutexLock lock(lanes.mu);
    if (lanes.running == 0 && lanes.acks.empty()) break;
    while (lanes.running > 0 && lanes.acks.empty()) lanes.consumer_wakeup.Wait(lanes.mu);
  }
  threads.clear();
  MutexLock lock(lanes.mu);
  outcome.panic = std::move(lanes.panic);
  return outcome;
}

}  // namespace whk
