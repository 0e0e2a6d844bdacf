// RabbitMQ: the MessageBroker over the AMQP queue "eventos_webhooks": one connection per
// published job, and a consumer that delivers jobs one at a time with a fixed retry schedule.
#pragma once

#include <array>
#include <chrono>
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

namespace whk {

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
  DialSettings dial;
};

// Holds only read-only settings: SendMessage may run on several threads at once, each call
// on a connection of its own; the consumer runs on one thread. Both write their activity to
// `log`. Every wait goes through `env`, which must outlive the component. With `metrics`, the
// consumer counts jobs in flight and discarded jobs there.
class RabbitMQ final : public MessageBroker {
 public:
  RabbitMQ(RabbitMQSettings settings, Env& env, std::shared_ptr<const DayLog> log,
           RabbitMQTimings timings = RabbitMQTimings(), std::shared_ptr<Metrics> metrics = nullptr);

  // Connects, declares the job queue, publishes `body` as one persistent "text/plain"
  // message through the default exchange and closes again. `name` (the event id) appears
  // only in the log lines. The error reads "Failed to <step> rabbitmq: " + the cause.
  Error SendMessage(std::string_view name, std::string_view body) override;

  // Waits cycle_wait, runs one consumer cycle, and repeats forever.
  [[noreturn]] void ReceiveMessages(const MessageHandler& handler) override;

  // The same loop, ending once `stop` is requested (checked during every wait).
  void ReceiveMessagesUntil(const MessageHandler& handler, std::stop_token stop);

  // One consumer cycle: connect, declare, qos 1, consume, and handle each delivery in turn
  // until the delivery stream ends (or `stop` is requested); closes channel and connection
  // on every way out. An exception escaping the handler or the decoding ends the cycle with
  // "PANIC: " + its description in the error log, leaving the delivery unacknowledged.
  void RunConsumerCycle(const MessageHandler& handler, std::stop_token stop = {});

  BrokerAddress Address() const;

 private:
  void CycleBody(const MessageHandler& handler, std::stop_token stop,
                 std::unique_ptr<BrokerConnection>& connection,
                 std::unique_ptr<BrokerChannel>& channel);
  // Decodes and delivers one job with its retries; acknowledges it exactly once, unless
  // `stop` cut a retry wait short.
  void HandleDelivery(BrokerChannel& channel, const Delivery& delivery,
                      const MessageHandler& handler, std::stop_token stop);

  const RabbitMQSettings settings_;
  Env& env_;
  const std::shared_ptr<const DayLog> log_;
  const RabbitMQTimings timings_;
  const std::shared_ptr<Metrics> metrics_;
};

}  // namespace whk
