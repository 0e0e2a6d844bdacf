// WebHook: the plugin's implementation of the event operations.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/env.h"
#include "eventplugin/event_plugin.h"
#include "http/delivery_client.h"
#include "logjson/framework_logger.h"
#include "metrics/metrics.h"
#include "webhooks/config.h"
#include "webhooks/message_broker.h"

namespace whk {

// Holds the configuration, the queue component and the HTTP client; built once before the
// host can call and only read afterwards, so all operations are safe to call from several
// threads at once. Shares ownership of the client, so a delivery still running while the
// process ends cannot meet a destroyed one.
// With `metrics` (only when configured) every operation and attempt is recorded there;
// `env` stamps signed requests and times attempts, and must outlive the WebHook.
//
// As the consumer's JobAttempts, it applies each target's opt-in protections (circuit breaker,
// rate, requests in flight: a job they hold back is deferred), honours Retry-After where the
// target asks for it, and gives each target's own retry schedule.
class WebHook final : public EventPlugin, public JobAttempts {
 public:
  WebHook(std::shared_ptr<FrameworkLogger> logger, Config config,
          std::shared_ptr<MessageBroker> broker, std::shared_ptr<DeliveryClient> client,
          std::shared_ptr<Metrics> metrics = nullptr, Env& env = RealEnv());

  // Publishes one job per target whose Events lists args.TipoEvento exactly, in target
  // order; stops at the first failure ("Failed to send message: " + cause).
  Result<std::string> PostEventoMySql(const EventPluginArgs& args) override;

  // The other five operations accept any argument and do nothing.
  Result<std::string> PreEventoMySql(const EventPluginArgs& args) override;
  Result<std::string> PreEventoActivex(const EventPluginArgs& args) override;
  Result<std::string> PostEventoActivex(const EventPluginArgs& args) override;
  Result<std::string> SetConfigMySQL(const ConfigMYSQL& config) override;
  Result<std::string> SetConfigActivex(const std::string& config) override;
  // All but PostEventoMySql (which publishes to the broker) return at once.
  bool ReturnsAtOnce(EventOperation operation) const override;

  // One delivery attempt of `message` (an HTTP POST through the WebHook's DeliveryClient);
  // none when the final status equals message.ExpectCode. Neither logs nor retries. Signed
  // when the first configured target with message.Endpoint has signing keys: the consumer
  // finds the keys in its own configuration, so no secret ever travels on the queue.
  Error ProcessMessage(const std::string& event_id, const Message& message);

  // JobAttempts: one attempt with the target's protections (see above).
  AttemptResult Attempt(const std::string& event_id, const Message& message,
                        const std::function<void()>& announce,
                        std::string_view stored = {}) override;
  bool HasOwnSchedules() const override { return has_own_schedules_; }
  bool HasLimits() const override { return !protections_.empty(); }
  std::optional<std::vector<std::chrono::milliseconds>> RetryWaitsFor(
      const Message& message) const override;

  // Runs the queue consumer with the WebHook's attempts; never returns.
  [[noreturn]] void ListenMessages();

  const Config& config() const { return config_; }
  FrameworkLogger& logger() const { return *logger_; }
  MessageBroker& broker() const { return *broker_; }

 private:
  const std::shared_ptr<FrameworkLogger> logger_;
  const Config config_;
  const std::shared_ptr<MessageBroker> broker_;
  const std::shared_ptr<DeliveryClient> client_;
  const std::shared_ptr<Metrics> metrics_;
  Env& env_;
  // endpoint -> keys of the first target with that endpoint, for signed targets only; points
  // into config_.
  std::map<std::string, const SigningKeys*, std::less<>> signing_;
  // endpoint -> the first target with that endpoint, when that target has an opt-in delivery
  // policy (protections, Retry-After, own schedule); points into config_.
  std::map<std::string, const Target*, std::less<>> policies_;
  // endpoint -> its protections, for targets that have any.
  std::map<std::string, std::unique_ptr<TargetProtection>, std::less<>> protections_;
  bool has_own_schedules_ = false;

  Error Deliver(const Message& message, std::string_view stored,
                std::optional<std::string>* retry_after);
};

}  // namespace whk
