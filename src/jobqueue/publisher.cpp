#include "jobqueue/publisher.h"

#include <utility>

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

class SharedPublisher final : public Publisher {
 public:
  SharedPublisher(BrokerQueueType type, BrokerDialer dial)
      : kept_(std::move(dial),
              [type](BrokerChannel& channel) { return DeclareQueue(channel, type); }) {}

  Error Publish(std::string_view body, Clock::time_point deadline) override {
    return kept_.Run(
        [&](BrokerChannel& channel) {
          Error error = channel.Publish("", kJobQueueName, JobProperties(), body,
                                        {/*mandatory=*/true, deadline});
          if (!error) error = channel.WaitForConfirms(deadline);
          return Error::Wrap("Failed to publish message rabbitmq: ", error);
        },
        deadline);
  }

 private:
  KeptChannel kept_;
};

}  // namespace

std::unique_ptr<Publisher> MakePublisher(const RabbitMQSettings& settings, BrokerDialer dial) {
  if (settings.Publisher == PublisherMode::kShared) {
    return std::make_unique<SharedPublisher>(settings.QueueType, std::move(dial));
  }
  return std::make_unique<PerJobPublisher>(settings.QueueType, std::move(dial));
}

}  // namespace whk
