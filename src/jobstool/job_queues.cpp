#include "jobstool/job_queues.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <stop_token>
#include <thread>

#include "base/mutex.h"
#include "jobqueue/retry_schedule.h"
#include "queue/consumer_tag.h"

namespace whk {
namespace {

// How long to wait for a delivery the queue's count promised; another consumer may have
// taken it meanwhile.
constexpr std::chrono::seconds kDeliveryWait{5};
constexpr uint16_t kMaxPrefetch = 1000;

// A channel that is closed on every way out.
struct CloseAndDelete {
  void operator()(BrokerChannel* channel) const {
    CloseChannel(*channel).IgnoreError();
    std::default_delete<BrokerChannel>()(channel);
  }
};
using ScopedChannel = std::unique_ptr<BrokerChannel, CloseAndDelete>;

Result<ScopedChannel> Open(BrokerConnection& connection) {
  Result<std::unique_ptr<BrokerChannel>> channel = OpenBrokerChannel(connection);
  if (!channel.ok()) return Error::Wrap("open channel: ", channel.error());
  return ScopedChannel(std::move(channel).value().release());
}

// A stop token that is requested once kDeliveryWait has passed, unless the timer goes first.
// The timer owns its stop source: GCC 12 at -Os reports a false -Wmaybe-uninitialized for a
// default-constructed std::stop_source local that is then passed on by reference.
class DeliveryTimer {
 public:
  DeliveryTimer() : thread_([this] { Run(); }) {}
  ~DeliveryTimer() {
    {
      MutexLock lock(mu_);
      cancelled_ = true;
    }
    cv_.NotifyAll();
  }
  DeliveryTimer(const DeliveryTimer&) = delete;
  DeliveryTimer& operator=(const DeliveryTimer&) = delete;

  std::stop_token token() const { return timeout_.get_token(); }

 private:
  void Run() {
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryWait;
    MutexLock lock(mu_);
    while (!cancelled_ && cv_.WaitUntil(mu_, deadline)) {
    }
    if (!cancelled_) timeout_.request_stop();
  }

  Mutex mu_;
  CondVar cv_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::stop_source timeout_;
  std::jthread thread_;  // last: joined before the members it uses go
};

// The next delivery, or none once `kDeliveryWait` passes without one.
Result<Delivery> NextWithin(BrokerChannel& channel) {
  const DeliveryTimer timer;
  return channel.NextDelivery(timer.token());
}

}  // namespace

Result<std::unique_ptr<JobQueues>> JobQueues::Connect(const RabbitMQSettings& settings,
                                                      const DialSettings& dial) {
  BrokerDialer dialer = NodesDialer(settings, dial);
  Result<std::unique_ptr<BrokerConnection>> connection = dialer();
  if (!connection.ok()) return Error::Wrap("dial rabbitmq: ", connection.error());
  return std::unique_ptr<JobQueues>(
      new JobQueues(std::move(connection).value(), std::move(dialer), settings.QueueType));
}

JobQueues::~JobQueues() {
  if (connection_) CloseConnection(*connection_).IgnoreError();
}

Result<QueueFigures> JobQueues::Figures(std::string_view queue) {
  Result<ScopedChannel> scoped = Open(*connection_);
  if (!scoped.ok()) return scoped.error();
  QueueFigures figures;
  figures.name = std::string(queue);
  Result<QueueDeclaration> declared =
      (*scoped)->DeclareQueue(queue, /*passive=*/true, true, false, false);
  if (declared.ok()) {
    figures.exists = true;
    figures.messages = declared->message_count;
    figures.consumers = declared->consumer_count;
  } else if (!connection_->is_open()) {
    return Error::Wrap("inspect queue " + std::string(queue) + ": ", declared.error());
  }
  // A passive declare of a missing queue is refused (404) and closes only its channel.
  return figures;
}

Result<JobStats> JobQueues::Stats(const std::vector<std::string>& ordered) {
  JobStats stats;
  Result<QueueFigures> waiting = Figures(kJobQueueName);
  if (!waiting.ok()) return waiting.error();
  stats.waiting = *waiting;
  for (const auto wait : kRetryWaits) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    Result<QueueFigures> delay = Figures(std::string(kDelayQueuePrefix) + std::to_string(ms));
    if (!delay.ok()) return delay.error();
    stats.delays.push_back(*delay);
  }
  Result<QueueFigures> dead = Figures(kDeadQueueName);
  if (!dead.ok()) return dead.error();
  stats.dead = *dead;
  for (const std::string& queue : ordered) {
    Result<QueueFigures> figures = Figures(queue);
    if (!figures.ok()) return figures.error();
    stats.ordered.push_back(*figures);
  }
  return stats;
}

Result<std::vector<StoredJob>> JobQueues::Peek(std::string_view queue, uint32_t limit) {
  Result<QueueFigures> figures = Figures(queue);
  if (!figures.ok()) return figures.error();
  if (!figures->exists) return Error::New("queue " + std::string(queue) + " does not exist");
  std::vector<StoredJob> jobs;
  const uint32_t wanted = std::min({limit, figures->messages, HeadOnly(queue) ? 1u : limit});
  if (wanted == 0) return jobs;
  Result<ScopedChannel> scoped = Open(*connection_);
  if (!scoped.ok()) return scoped.error();
  BrokerChannel& channel = **scoped;
  // The prefetch limit keeps the broker from handing out more than is looked at.
  const auto prefetch = static_cast<uint16_t>(std::min<uint32_t>(wanted, kMaxPrefetch));
  if (Error error = channel.Qos(0, prefetch, false)) return Error::Wrap("set QoS: ", error);
  Result<std::string> consumer = channel.Consume(queue, NextConsumerTag());
  if (!consumer.ok()) return Error::Wrap("consume " + std::string(queue) + ": ", consumer.error());
  while (jobs.size() < prefetch) {
    Result<Delivery> delivery = NextWithin(channel);
    if (!delivery.ok()) break;  // the rest went to another consumer meanwhile
    jobs.push_back(StoredJob{std::move(delivery->body), delivery->redelivered});
  }
  // An ordered queue's single active consumer is a plugin process: ours only waits its turn.
  if (jobs.empty() && IsOrderedQueueName(queue) && figures->consumers > 0) {
    const uint32_t n = figures->messages;
    return Error::New("queue " + std::string(queue) + " holds " + std::to_string(n) +
                      (n == 1 ? " job" : " jobs") +
                      " for its active consumer (a plugin process); peek shows them only while "
                      "no plugin consumes the queue");
  }
  // Closing the channel (ScopedChannel) hands every unacknowledged job back.
  return jobs;
}

Result<ReplayCounts> JobQueues::Replay(
    const std::function<std::optional<std::string>(const StoredJob&)>& route,
    const std::function<void(uint32_t, uint32_t)>& progress) {
  Result<QueueFigures> dead = Figures(kDeadQueueName);
  if (!dead.ok()) return dead.error();
  if (!dead->exists) {
    return Error::New("queue " + std::string(kDeadQueueName) +
                      " does not exist (is rabbitmq.deadLetters on?)");
  }
  const uint32_t total = dead->messages;
  ReplayCounts counts;
  uint32_t& moved = counts.total;
  if (total == 0) return counts;
  std::set<std::string, std::less<>> declared;  // ordered queues declared by this replay
  Result<ScopedChannel> scoped = Open(*connection_);
  if (!scoped.ok()) return scoped.error();
  BrokerChannel& channel = **scoped;
  // Jobs left dead stay unacknowledged until the channel closes, so the prefetch limit must
  // let every job through (the limit applies per consumer, fixed when it starts).
  const auto prefetch = static_cast<uint16_t>(std::min<uint32_t>(total, 65535));
  if (Error error = channel.Qos(0, prefetch, false)) return Error::Wrap("set QoS: ", error);
  Result<std::string> consumer = channel.Consume(kDeadQueueName, NextConsumerTag());
  if (!consumer.ok()) return Error::Wrap("consume dead jobs: ", consumer.error());
  for (uint32_t seen = 0; seen < total;) {
    Result<Delivery> delivery = NextWithin(channel);
    if (!delivery.ok()) {
      // No delivery in time: another consumer took the rest. A lost connection is a failure.
      if (connection_->is_open()) break;
      return Error::Wrap("receive dead job (" + std::to_string(moved) + " replayed before): ",
                         delivery.error());
    }
    ++seen;
    const StoredJob job{delivery->body, delivery->redelivered};
    if (const std::optional<std::string> queue = route(job)) {
      // The plugin declares the ordered queues only at start: one may not exist yet. It is
      // declared as the plugin does (with the dead route on quorum queues, or with an older
      // plugin's arguments), on a channel of its own, since a declaration the broker refuses
      // closes its channel.
      if (IsOrderedQueueName(*queue) && !declared.contains(*queue)) {
        Result<std::unique_ptr<BrokerChannel>> own = OpenBrokerChannel(*connection_);
        Error made = own.ok() ? Error() : own.error();
        if (own.ok()) {
          std::unique_ptr<BrokerChannel> declaring = std::move(own).value();
          Result<RoutedDeclaration> routed =
              DeclareWithDeadRoute(*connection_, declaring, *queue, type_);
          if (!routed.ok()) made = routed.error();
          if (declaring) CloseChannel(*declaring).IgnoreError();
        }
        if (made) {
          return Error::Wrap("publish job (" + std::to_string(moved) + " replayed before): ",
                             Error::Wrap("declare queue " + *queue + ": ", made));
        }
        declared.insert(*queue);
      }
      const Error copied = replays_.Run([&](BrokerChannel& replay) {
        WHK_RETURN_IF_ERROR(
            replay.Publish("", *queue, JobProperties(), delivery->body, {/*mandatory=*/true, {}}));
        return replay.WaitForConfirms();
      });
      if (copied) {
        return Error::Wrap("publish job (" + std::to_string(moved) + " replayed before): ", copied);
      }
      if (Error error = channel.Ack(delivery->delivery_tag)) {
        // The copy is confirmed: this job is now in both queues.
        return Error::Wrap("remove replayed dead job (" + std::to_string(moved + 1) +
                               " replayed, the last also still dead): ",
                           error);
      }
      ++moved;
      ++counts.by_queue[*queue];
    }
    if (progress) progress(seen, total);
  }
  return counts;
}

bool JobQueues::HeadOnly(std::string_view queue) const {
  return type_ == BrokerQueueType::kQuorum && IsOrderedQueueName(queue);
}

Result<uint32_t> JobQueues::PurgeDead(const std::function<void(uint32_t, uint32_t)>& progress) {
  Result<QueueFigures> dead = Figures(kDeadQueueName);
  if (!dead.ok()) return dead.error();
  if (!dead->exists) {
    return Error::New("queue " + std::string(kDeadQueueName) +
                      " does not exist (is rabbitmq.deadLetters on?)");
  }
  Result<ScopedChannel> scoped = Open(*connection_);
  if (!scoped.ok()) return scoped.error();
  if (progress) progress(0, dead->messages);
  Result<uint32_t> purged = (*scoped)->PurgeQueue(kDeadQueueName);
  if (!purged.ok()) return Error::Wrap("purge dead jobs: ", purged.error());
  if (progress) progress(*purged, std::max(*purged, dead->messages));
  return purged;
}

}  // namespace whk
