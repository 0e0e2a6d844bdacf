/*
 * Turns a posted MySQL event into broker jobs, one for each configured target subscribed to its
 * type. The constructor works out each target's queue name once; PostEventoMySql then walks the
 * targets, encodes a message and sends it to that queue under a shared deadline. The other event
 * handlers just record the call in the metrics and reply with an empty string.
 */
#include "webhooks/webhook.h"

#include <algorithm>
#include <utility>

#include "delivery/message.h"
#include "jobqueue/queue_names.h"
#include "queue/dial_settings.h"

namespace whk {

WebHook::WebHook(std::shared_ptr<FrameworkLogger> logger, Config config,
                 std::shared_ptr<MessageBroker> broker, std::shared_ptr<Metrics> metrics)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      broker_(std::move(broker)),
      metrics_(Metrics::OrNone(std::move(metrics))) {
  // Reads the member, since the config parameter has been moved from by now. One push per target
  // keeps queues_ index for index with config_.Targets.
  for (const Target& target : config_.Targets) {
    queues_.push_back(QueueForEndpoint(target.Endpoint, config_.Delivery.OrderedQueues));
  }
}

const std::string& WebHook::QueueOf(const Target& target) const {
  // The index is the target's distance from the start of the vector, so the reference must point
  // into config_.Targets; a copy of a Target would give a meaningless index.
  return queues_[static_cast<size_t>(&target - config_.Targets.data())];
}

Result<std::string> WebHook::PostEventoMySql(const EventPluginArgs& args) {
  metrics_->EventReceived("PostEventoMySql", args.TipoEvento);
  // One bound for the whole call, however many jobs it publishes.
  const auto deadline = std::chrono::steady_clock::now() + kBrokerCallTimeout;
  for (const Target& target : config_.Targets) {
    // The search ends at the first match, so a target that lists a type twice still gets one job.
    const bool subscribed = std::find(target.Events.begin(), target.Events.end(),
                                      args.TipoEvento) != target.Events.end();
    if (!subscribed) continue;
    Message message;
    message.Endpoint = target.Endpoint;
    message.Headers = target.Headers;
    message.ExpectCode = target.ExpectCode;
    // The host link carries an empty event body as absent.
    if (!args.Evento.empty()) message.Body = args.Evento;
    message.IDEvento = args.IDEvento;
    // Encoding a Message cannot fail, so "Failed to marshal message: " never occurs here.
    const std::string json = EncodeMessage(message);
    const std::string& queue = QueueOf(target);
    // A true Error means failure. Returning here leaves the jobs already sent to earlier targets
    // in place, and later targets are not tried.
    if (Error error = broker_->SendJobWithin(args.IDEvento, queue, json, deadline)) {
      metrics_->PublishFailed();
      return Error::Wrap("Failed to send message: ", error);
    }
    metrics_->JobPublished();
  }
  return std::string();
}

Result<std::string> WebHook::PreEventoMySql(const EventPluginArgs& args) {
  metrics_->EventReceived("PreEventoMySql", args.TipoEvento);
  return std::string();
}
Result<std::string> WebHook::PreEventoActivex(const EventPluginArgs& args) {
  metrics_->EventReceived("PreEventoActivex", args.TipoEvento);
  return std::string();
}
Result<std::string> WebHook::PostEventoActivex(const EventPluginArgs& args) {
  metrics_->EventReceived("PostEventoActivex", args.TipoEvento);
  return std::string();
}
// Has to stay in step with the handlers above: one that starts waiting for the broker must answer
// false here.
bool WebHook::ReturnsAtOnce(EventOperation operation) const {
  return operation != EventOperation::kPostEventoMySql;
}

Result<std::string> WebHook::SetConfigMySQL(const ConfigMYSQL&) { return std::string(); }
Result<std::string> WebHook::SetConfigActivex(const std::string&) { return std::string(); }

}  // namespace whk
