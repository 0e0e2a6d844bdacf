// RabbitMQ: the MessageBroker over the AMQP queue "eventos_webhooks": one connection per
// published job, and a consumer that delivers jobs one at a time with a fixed retry schedule.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "metrics/metrics.h"
#include "queue/broker_address.h"
#include "queue/broker_channel.h"
#include "queue/dial_settings.h"
#include "webhooks/config.h"
#include "webhooks/day_log.h"
#include "webhooks/message_broker.h"
#include "webhooks/retry_policy.h"

namespace whk {

class CopyChannel;
class SharedPublisher;

// What the publisher and the consumer put on the queues: the job's content type and the
// persistent delivery mode.
inline constexpr std::string_view kJobContentType = "text/plain";
inline constexpr uint8_t kPersistentDeliveryMode = 2;

// Closes the channel, then the connection, whichever of them is set; results ignored.
void CloseInOrder(std::unique_ptr<BrokerChannel>& channel,
                  std::unique_ptr<BrokerConnection>& connection);

// Wait before every consumer cycle, the first one included.
inline constexpr std::chrono::seconds kConsumerCycleWait{60};
// Attempts per job, and the waits before attempts 2 to 5.
inline constexpr int kDeliveryAttempts = 5;
inline constexpr std::array<std::chrono::seconds, kDeliveryAttempts - 1> kRetryWaits = {
    std::chrono::seconds(60), std::chrono::seconds(300), std::chrono::seconds(600),
    std::chrono::seconds(900)};

// Every wait and limit of the component. The defaults are the production values; only
// tests change them.
struct RabbitMQTimings {
  std::chrono::milliseconds cycle_wait = kConsumerCycleWait;
  std::array<std::chrono::milliseconds, kDeliveryAttempts - 1> retry_waits = {
      kRetryWaits[0], kRetryWaits[1], kRetryWaits[2], kRetryWaits[3]};
  DialSettings dial;  // dial.call_timeout bounds every broker wait after connecting
  HoldLimits hold;    // how long a delivery may stay unacknowledged in the consumer
};

// Holds only read-only settings: SendMessage may run on several threads at once, each call
// on a connection of its own; the consumer runs on one thread. Both write their activity to
// `log`. Every wait goes through `env`, which must outlive the component. With `metrics`, the
// consumer counts jobs in flight and discarded jobs there.
class RabbitMQ final : public MessageBroker {
 public:
  RabbitMQ(RabbitMQSettings settings, Env& env, std::shared_ptr<const DayLog> log,
           RabbitMQTimings timings = RabbitMQTimings(), DeliveryOptions delivery = {},
           std::shared_ptr<Metrics> metrics = nullptr);
  ~RabbitMQ() override;

  // Connects, declares the job queue, publishes `body` as one persistent "text/plain"
  // message through the default exchange with publisher confirms, and closes again. Success
  // ("Mensaje publicado" in the log) only once the broker confirmed the message; a nack, a
  // connection lost before the confirm or no confirm within dial.call_timeout (e.g. a
  // connection blocked by a memory alarm) fail as "Failed to publish message rabbitmq: " +
  // the cause. `name` (the event id) appears only in the log lines. The error reads
  // "Failed to <step> rabbitmq: " + the cause.
  // With `publisher: shared` the same lines and errors, but every call goes over one kept
  // connection and channel (SharedPublisher).
  Error SendMessage(std::string_view name, std::string_view body) override;

  // Waits cycle_wait, runs one consumer cycle, and repeats forever.
  [[noreturn]] void ReceiveMessages(const MessageHandler& handler) override;

  // The same loop, ending once `stop` is requested (checked during every wait).
  void ReceiveMessagesUntil(const MessageHandler& handler, std::stop_token stop);

  // One consumer cycle: connect, declare, qos 1, confirm mode, consume, and handle each
  // delivery in turn until the delivery stream ends (or `stop` is requested); closes channel
  // and connection on every way out. An exception escaping the handler or the decoding ends
  // the cycle with "PANIC: " + its description in the error log, leaving the delivery
  // unacknowledged.
  // With N workers (delivery.workers) the qos prefetch count is N and up to N deliveries are
  // handled at once, each exactly as above (ConsumeWithWorkers); the cycle ends once all of
  // them finished.
  void RunConsumerCycle(const MessageHandler& handler, std::stop_token stop = {});

  // The first address tried (URL, or the first node).
  BrokerAddress Address() const;

 private:
  // Connects to the first node that answers (see DialFirst).
  Result<std::unique_ptr<BrokerConnection>> Dial() const;
  // Declares the job queue with the configured queue type.
  Result<std::string> DeclareQueue(BrokerChannel& channel) const;
  void CycleBody(const MessageHandler& handler, std::stop_token stop,
                 std::unique_ptr<BrokerConnection>& connection,
                 std::unique_ptr<BrokerChannel>& channel);
  // Where one delivery's acknowledgement and its copies (to a delay queue or the dead queue)
  // go.
  struct DeliveryRoute {
    std::function<void()> ack;
    CopyChannel* copies = nullptr;
  };
  // With several workers: runs the deliveries of `channel` on delivery_.Workers tasks, their
  // copies going over a connection of their own (dialed here; the cycle ends with a log line
  // when that fails).
  void ConsumeInParallel(BrokerChannel& channel, const MessageHandler& handler,
                         std::stop_token stop);
  // Decodes and delivers one job with its retries, from the attempt its header names;
  // acknowledges it exactly once, unless `stop` cut a retry wait short or a dead letter
  // could not be stored. Returns false when the cycle must end (the job stays unacknowledged
  // and the broker hands it out again).
  bool HandleDelivery(const DeliveryRoute& route, const Delivery& delivery,
                      const MessageHandler& handler, std::stop_token stop);
  // Publishes the job, unchanged, to the delay queue of `wait` with `next_attempt` in its
  // header, and waits for the broker's confirm. The caller acknowledges the original after.
  Error MoveToDelayQueue(const DeliveryRoute& route, const Delivery& delivery, int next_attempt,
                         std::chrono::milliseconds wait);
  // Publishes the job, unchanged, to the dead queue with its attempts, last error and time in
  // the headers, and waits for the broker's confirm.
  Error StoreDeadLetter(const DeliveryRoute& route, const Delivery& delivery, int attempts,
                        const Error& last_error);

  const RabbitMQSettings settings_;
  Env& env_;
  const std::shared_ptr<const DayLog> log_;
  const RabbitMQTimings timings_;
  const DeliveryOptions delivery_;
  std::unique_ptr<SharedPublisher> shared_;  // set for `publisher: shared`; thread-safe
  const std::shared_ptr<Metrics> metrics_;
};

}  // namespace whk
