#include "jobqueue/job_moves.h"

#include <string>
#include <utility>

#include "base/time_format.h"
#include "jobqueue/queue_names.h"
#include "jobqueue/retry_schedule.h"

namespace whk {

JobMoves::JobMoves(BrokerDialer dial, BrokerQueueType type, Env& env)
    : type_(type), env_(env), kept_(std::move(dial), DeadQueuePreparation(type)) {}

KeptChannel::Prepare JobMoves::DeadQueuePreparation(BrokerQueueType type) {
  // Classic queues have no delivery limit: their copies declare the dead queue as they always
  // did, when the first dead letter goes there.
  if (type != BrokerQueueType::kQuorum) return nullptr;
  return [this, type](BrokerConnection& connection, std::unique_ptr<BrokerChannel>& channel) {
    Result<RoutedDeclaration> declared =
        DeclareWithDeadRoute(connection, channel, kDeadQueueName, type);
    if (declared.ok()) {
      dead_queue_older_ = declared->older_arguments;
      return Error();
    }
    // A dead queue the broker refuses (one of another type) fails the dead letters only, which
    // declare it again and report that refusal; the copies to delay queues go on, on a channel
    // the refusal did not close.
    dead_queue_older_ = false;
    if (channel && channel->is_open()) return Error();
    if (channel) CloseChannel(*channel).IgnoreError();
    Result<std::unique_ptr<BrokerChannel>> reopened = OpenBrokerChannel(connection);
    if (!reopened.ok()) return Error::Wrap("Failed to open channel rabbitmq: ", reopened.error());
    channel = std::move(reopened).value();
    return Error();
  };
}

Error JobMoves::Copy(std::string_view queue, const std::function<FieldTable()>& arguments,
                     FieldTable headers, const Delivery& delivery) {
  PublishProperties properties = JobProperties();
  properties.headers = std::move(headers);
  MutexLock lock(busy_);
  return kept_.Run([&](BrokerChannel& channel) -> Error {
    Result<QueueDeclaration> declared =
        channel.DeclareQueue(queue, /*passive=*/false, /*durable=*/true, /*exclusive=*/false,
                             /*auto_delete=*/false, arguments());
    if (!declared.ok()) return declared.error();
    WHK_RETURN_IF_ERROR(
        channel.Publish("", queue, properties, delivery.body, {/*mandatory=*/true, {}}));
    return channel.WaitForConfirms();
  });
}

Error JobMoves::ToDelayQueue(const Delivery& delivery, int next_attempt,
                             std::chrono::milliseconds wait,
                             std::optional<std::string_view> last_error) {
  FieldTable headers = {{std::string(kNextAttemptHeader), int64_t{next_attempt}}};
  if (last_error) headers.emplace_back(std::string(kDeadLastErrorHeader), std::string(*last_error));
  return Copy(
      DelayQueueName(wait), [&] { return DelayQueueArguments(wait, type_); }, std::move(headers),
      delivery);
}

Error JobMoves::ToDeadQueue(const Delivery& delivery, int attempts, std::string_view last_error) {
  // Asked for once the channel is prepared: its preparation finds the dead queue's arguments.
  return Copy(
      kDeadQueueName,
      [&] { return dead_queue_older_ ? JobQueueArguments(type_) : DeadQueueArguments(type_); },
      {
          {std::string(kDeadAttemptsHeader), int64_t{attempts}},
          {std::string(kDeadLastErrorHeader), std::string(last_error)},
          {std::string(kDeadFailedAtHeader), FormatRfc3339Local(env_.Now())},
      },
      delivery);
}

Result<uint32_t> JobMoves::ReadyCount(std::string_view queue) {
  if (!busy_.TryLock()) return Error::New("a copy is in progress");
  MutexLock lock(busy_, std::adopt_lock);
  uint32_t ready = 0;
  WHK_RETURN_IF_ERROR(kept_.Run([&](BrokerChannel& channel) -> Error {
    Result<QueueDeclaration> declared =
        channel.DeclareQueue(queue, /*passive=*/true, false, false, false);
    if (!declared.ok()) return declared.error();
    ready = declared->message_count;
    return Error();
  }));
  return ready;
}

}  // namespace whk
