#include "webhooks/webhook.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "http/url.h"
#include "queue/dial_settings.h"
#include "webhooks/delivery.h"
#include "webhooks/message.h"

namespace whk {
namespace {

AttemptOutcome ToAttemptOutcome(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::kDelivered:
      return AttemptOutcome::kDelivered;
    case DeliveryOutcome::kUnexpectedCode:
      return AttemptOutcome::kUnexpectedCode;
    case DeliveryOutcome::kTransportError:
      return AttemptOutcome::kTransportError;
    case DeliveryOutcome::kInvalidEndpoint:
      break;
  }
  return AttemptOutcome::kInvalidEndpoint;
}

// The endpoint as a metrics label: without user information, so no password shows.
std::string TargetLabel(std::string_view endpoint) {
  return PrintableUrl(endpoint).value_or("invalid endpoint");
}

double UnixSeconds(SystemTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace

WebHook::WebHook(std::shared_ptr<FrameworkLogger> logger, Config config,
                 std::shared_ptr<MessageBroker> broker, std::shared_ptr<DeliveryClient> client,
                 std::shared_ptr<Metrics> metrics, Env& env)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      broker_(std::move(broker)),
      client_(std::move(client)),
      metrics_(std::move(metrics)),
      env_(env) {
  for (const Target& target : config_.Targets) {
    if (target.Signing) signing_.emplace(target.Endpoint, &*target.Signing);
  }
  if (metrics_) {
    for (const Target& target : config_.Targets) {
      metrics_->Target(target.Endpoint, [&] { return TargetLabel(target.Endpoint); });
    }
  }
}

Result<std::string> WebHook::PostEventoMySql(const EventPluginArgs& args) {
  if (metrics_) metrics_->EventReceived("PostEventoMySql", args.TipoEvento);
  // One bound for the whole call, however many jobs it publishes.
  const auto deadline = std::chrono::steady_clock::now() + kBrokerCallTimeout;
  for (const Target& target : config_.Targets) {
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
    if (Error error = broker_->SendMessageWithin(args.IDEvento, json, deadline)) {
      if (metrics_) metrics_->PublishFailed();
      return Error::Wrap("Failed to send message: ", error);
    }
    if (metrics_) metrics_->JobPublished();
  }
  return std::string();
}

Error WebHook::ProcessMessage(const std::string&, const Message& message) {
  std::optional<DeliverySigning> signing;
  if (const auto it = signing_.find(message.Endpoint); it != signing_.end()) {
    // The job's stored text, as this plugin writes it: the same for every attempt.
    signing.emplace(DeliverySigning{
        it->second, WebhookId(EncodeMessage(message)), [this] {
          return static_cast<int64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(env_.Now().time_since_epoch())
                  .count());
        }});
  }
  if (!metrics_) return DeliverMessage(*client_, message, signing ? &*signing : nullptr);

  const auto start = env_.SteadyNow();
  DeliveryOutcome outcome = DeliveryOutcome::kDelivered;
  Error error = DeliverMessage(*client_, message, signing ? &*signing : nullptr, &outcome);
  const double seconds = std::chrono::duration<double>(env_.SteadyNow() - start).count();
  Metrics::TargetSeries& target =
      metrics_->Target(message.Endpoint, [&] { return TargetLabel(message.Endpoint); });
  metrics_->AttemptFinished(target, ToAttemptOutcome(outcome), seconds, UnixSeconds(env_.Now()));
  return error;
}

void WebHook::ListenMessages() {
  broker_->ReceiveMessages([this](const std::string& event_id, const Message& message) {
    return ProcessMessage(event_id, message);
  });
  std::abort();  // ReceiveMessages never returns.
}

Result<std::string> WebHook::PreEventoMySql(const EventPluginArgs& args) {
  if (metrics_) metrics_->EventReceived("PreEventoMySql", args.TipoEvento);
  return std::string();
}
Result<std::string> WebHook::PreEventoActivex(const EventPluginArgs& args) {
  if (metrics_) metrics_->EventReceived("PreEventoActivex", args.TipoEvento);
  return std::string();
}
Result<std::string> WebHook::PostEventoActivex(const EventPluginArgs& args) {
  if (metrics_) metrics_->EventReceived("PostEventoActivex", args.TipoEvento);
  return std::string();
}
Result<std::string> WebHook::SetConfigMySQL(const ConfigMYSQL&) { return std::string(); }
Result<std::string> WebHook::SetConfigActivex(const std::string&) { return std::string(); }

}  // namespace whk
