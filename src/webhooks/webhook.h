// WebHook: the plugin's implementation of the event operations.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "eventplugin/event_plugin.h"
#include "logjson/framework_logger.h"
#include "metrics/metrics.h"
#include "webhooks/message_broker.h"

namespace whk {

// The host's side of the plugin: the six event operations. Holds the configuration and the
// queue component; built once before the host can call and only read afterwards, so all
// operations are safe to call from several threads at once. Every operation is recorded in
// `metrics` (Metrics::None() when none are served). The consumer's attempts are Deliveries'.
class WebHook final : public EventPlugin {
 public:
  WebHook(std::shared_ptr<FrameworkLogger> logger, Config config,
          std::shared_ptr<MessageBroker> broker, std::shared_ptr<Metrics> metrics = nullptr);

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

  const Config& config() const { return config_; }
  FrameworkLogger& logger() const { return *logger_; }
  MessageBroker& broker() const { return *broker_; }

 private:
  // The queue a job for `target` (one of config_.Targets) goes to.
  const std::string& QueueOf(const Target& target) const;

  const std::shared_ptr<FrameworkLogger> logger_;
  const Config config_;
  const std::shared_ptr<MessageBroker> broker_;
  const std::shared_ptr<Metrics> metrics_;
  std::vector<std::string> queues_;  // per target, set by the constructor
};

}  // namespace whk
