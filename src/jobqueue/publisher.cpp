#include "jobqueue/publisher.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "jobqueue/kept_channel.h"
#include "jobqueue/queue_names.h"

namespace whk {
namespace {

Error DeclareQueue(BrokerChannel& channel, BrokerQueueType type) {
  Result<std::string> queue = DeclareJobQueue(channel, JobQueueArguments(type));
  if (!queue.ok()) return Error::Wrap("Failed to declare queue rabbitmq: ", queue.error());
  return Error();
}

class PerJobPublisher final : public Publisher {
 public:
  PerJobPublisher(BrokerQueueType type, BrokerDialer dial) : type_(type), dial_(std::move(dial)) {}

  Error Publish(std::string_view body, Clock::time_point deadline) override {
    Result<std::unique_ptr<BrokerConnection>> dialed = dial_();
    if (!dialed.ok()) return Error::Wrap("Failed to dial rabbitmq: ", dialed.error());
    const std::unique_ptr<BrokerConnection> connection = std::move(dialed).value();
    Result<std::unique_ptr<BrokerChannel>> opened = OpenBrokerChannel(*connection);
    if (!opened.ok()) {
      CloseConnection(*connection).IgnoreError();
      return Error::Wrap("Failed to open channel rabbitmq: ", opened.error());
    }
    const std::unique_ptr<BrokerChannel> channel = std::move(opened).value();
    Error error = DeclareQueue(*channel, type_);
    if (!error) {
      // The job counts as queued only once the broker confirms it: written frames alone can
      // still be lost with the broker.
      error = channel->SelectConfirms();
      if (!error)
        error = channel->Publish("", kJobQueueName, JobProperties(), body, {false, deadline});
      if (!error) error = channel->WaitForConfirms(deadline);
      error = Error::Wrap("Failed to publish message rabbitmq: ", error);
    }
    // Confirmed or failed: close failures do not matter any more.
    CloseChannel(*channel).IgnoreError();
    CloseConnection(*connection).IgnoreError();
    return error;
  }

 private:
  const BrokerQueueType type_;
  const BrokerDialer dial_;
};

// Calls that arrive while a batch is out wait together and go out as the next batch: one
// caller (the first to find no batch out) publishes every waiting job and waits for the confirms
// of all of them at once, so concurrent calls share one confirm wait instead of queueing behind
// each other's. Every call still returns only after the broker confirmed its own job.
class SharedPublisher final : public Publisher {
 public:
  SharedPublisher(BrokerQueueType type, BrokerDialer dial)
      : kept_(std::move(dial),
              [type](BrokerChannel& channel) { return DeclareQueue(channel, type); }) {}

  Error Publish(std::string_view body, Clock::time_point deadline) override {
    Call call{body, deadline, false, Error()};
    MutexLock lock(mu_);
    waiting_.push_back(&call);
    while (!call.done) {
      if (batch_out_) {
        batch_settled_.Wait(mu_);
        continue;
      }
      batch_out_ = true;
      std::vector<Call*> batch;
      batch.swap(waiting_);  // this call among them
      lock.Unlock();
      const Error error = PublishBatch(batch);
      lock.Lock();
      for (Call* member : batch) {
        member->result = error;
        member->done = true;
      }
      batch_out_ = false;
      batch_settled_.NotifyAll();
    }
    return call.result;
  }

 private:
  struct Call {
    std::string_view body;
    Clock::time_point deadline;
    bool done = false;  // read and written under mu_
    Error result;
  };

  // Publishes every job of `batch` and waits for their confirms, bounded by the earliest
  // deadline among them. One outcome for all: a confirm wait that fails (a basic.nack, a
  // returned job, a lost connection, the deadline) cannot say which job it concerns, so every
  // call of the batch fails; a job may then be on the queue although its call failed (as after
  // any lost confirm), never the other way round.
  Error PublishBatch(const std::vector<Call*>& batch) {
    Clock::time_point deadline = batch.front()->deadline;
    for (const Call* call : batch) deadline = std::min(deadline, call->deadline);
    return kept_.Run(
        [&](BrokerChannel& channel) {
          Error error;
          for (const Call* call : batch) {
            error = channel.Publish("", kJobQueueName, JobProperties(), call->body,
                                    {/*mandatory=*/true, deadline});
            if (error) break;
          }
          if (!error) error = channel.WaitForConfirms(deadline);
          return Error::Wrap("Failed to publish message rabbitmq: ", error);
        },
        deadline);
  }

  KeptChannel kept_;
  Mutex mu_;
  CondVar batch_settled_;
  std::vector<Call*> waiting_ GUARDED_BY(mu_);  // calls not yet in a batch
  bool batch_out_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::unique_ptr<Publisher> MakePublisher(const RabbitMQSettings& settings, BrokerDialer dial) {
  if (settings.Publisher == PublisherMode::kShared) {
    return std::make_unique<SharedPublisher>(settings.QueueType, std::move(dial));
  }
  return std::make_unique<PerJobPublisher>(settings.QueueType, std::move(dial));
}

}  // namespace whk
