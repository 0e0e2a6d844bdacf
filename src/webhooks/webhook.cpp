#include "webhooks/webhook.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "webhooks/delivery.h"
#include "webhooks/message.h"

namespace whk {

WebHook::WebHook(std::shared_ptr<FrameworkLogger> logger, Config config,
                 std::shared_ptr<MessageBroker> broker, std::shared_ptr<DeliveryClient> client)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      broker_(std::move(broker)),
      client_(std::move(client)) {}

Result<std::string> WebHook::PostEventoMySql(const EventPluginArgs& args) {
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
    if (Error error = broker_->SendMessage(args.IDEvento, json)) {
      return Error::Wrap("Failed to send message: ", error);
    }
  }
  return std::string();
}

Error WebHook::ProcessMessage(const std::string&, const Message& message) {
  return DeliverMessage(*client_, message);
}

void WebHook::ListenMessages() {
  broker_->ReceiveMessages([this](const std::string& event_id, const Message& message) {
    return ProcessMessage(event_id, message);
  });
  std::abort();  // ReceiveMessages never returns.
}

Result<std::string> WebHook::PreEventoMySql(const EventPluginArgs&) { return std::string(); }
Result<std::string> WebHook::PreEventoActivex(const EventPluginArgs&) { return std::string(); }
Result<std::string> WebHook::PostEventoActivex(const EventPluginArgs&) { return std::string(); }
Result<std::string> WebHook::SetConfigMySQL(const ConfigMYSQL&) { return std::string(); }
Result<std::string> WebHook::SetConfigActivex(const std::string&) { return std::string(); }

}  // namespace whk
