#include "webhooks/webhook.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string_view>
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
  // Endpoints whose delivery policy is settled: the first target with an endpoint holds it,
  // also when it has none of the policy keys (the endpoint then has no policy at all).
  std::set<std::string_view> settled;
  for (const Target& target : config_.Targets) {
    if (target.Signing) signing_.emplace(target.Endpoint, &*target.Signing);
    if (!settled.insert(target.Endpoint).second) continue;
    const bool protected_target = target.Protection != ProtectionSettings();
    if (!protected_target && !target.HonorRetryAfter && !target.RetryWaits) continue;
    policies_.emplace(target.Endpoint, &target);
    if (target.RetryWaits) has_own_schedules_ = true;
    if (protected_target) {
      protections_.emplace(target.Endpoint, std::make_unique<TargetProtection>(
                                                target.Protection, TargetLabel(target.Endpoint)));
    }
  }
  if (metrics_) {
    for (const Target& target : config_.Targets) {
      Metrics::TargetSeries& series =
          metrics_->Target(target.Endpoint, [&] { return TargetLabel(target.Endpoint); });
      if (const auto it = protections_.find(target.Endpoint);
          it != protections_.end() && it->second->has_breaker()) {
        metrics_->BreakerState(series, static_cast<int>(BreakerState::kClosed));
      }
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
  return Deliver(message, {}, nullptr);
}

Error WebHook::Deliver(const Message& message, std::string_view stored,
                       std::optional<std::string>* retry_after) {
  std::optional<DeliverySigning> signing;
  if (const auto it = signing_.find(message.Endpoint); it != signing_.end()) {
    // The job's stored text: the same for every attempt.
    signing.emplace(DeliverySigning{
        it->second, stored.empty() ? WebhookId(EncodeMessage(message)) : WebhookId(stored), [this] {
          return static_cast<int64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(env_.Now().time_since_epoch())
                  .count());
        }});
  }
  if (!metrics_) {
    return DeliverMessage(*client_, message, signing ? &*signing : nullptr, nullptr, retry_after);
  }

  const auto start = env_.SteadyNow();
  DeliveryOutcome outcome = DeliveryOutcome::kDelivered;
  Error error =
      DeliverMessage(*client_, message, signing ? &*signing : nullptr, &outcome, retry_after);
  const double seconds = std::chrono::duration<double>(env_.SteadyNow() - start).count();
  Metrics::TargetSeries& target =
      metrics_->Target(message.Endpoint, [&] { return TargetLabel(message.Endpoint); });
  metrics_->AttemptFinished(target, ToAttemptOutcome(outcome), seconds, UnixSeconds(env_.Now()));
  return error;
}

AttemptResult WebHook::Attempt(const std::string&, const Message& message,
                               const std::function<void()>& announce, std::string_view stored) {
  AttemptResult result;
  const auto policy = policies_.find(message.Endpoint);
  if (policy == policies_.end()) {
    announce();
    result.error = Deliver(message, stored, nullptr);
    return result;
  }
  const Target& target = *policy->second;
  TargetProtection* protection = nullptr;
  if (const auto it = protections_.find(message.Endpoint); it != protections_.end()) {
    protection = it->second.get();
  }
  const auto note = [&](const std::optional<TargetProtection::Change>& change) {
    if (!change) return;
    (change->error ? result.error_lines : result.info_lines).push_back(change->text);
    if (metrics_ && protection->has_breaker()) {
      metrics_->BreakerState(
          metrics_->Target(message.Endpoint, [&] { return TargetLabel(message.Endpoint); }),
          static_cast<int>(protection->state()));
    }
  };
  // Held from the admission on, so that an exception on the way (from announce or the
  // delivery) gives back what the request took instead of keeping it for ever.
  std::optional<TargetProtection::Permit> permit;
  if (protection != nullptr) {
    const TargetProtection::Permit& held =
        permit.emplace(*protection, protection->Admit(env_.SteadyNow()));
    note(held.admission().change);
    if (!held.admission().admitted) {
      result.deferred = held.admission().defer_for;
      result.deferred_moment = held.admission().moment;
      return result;
    }
  }
  announce();
  std::optional<std::string> retry_after;
  result.error = Deliver(message, stored, target.HonorRetryAfter ? &retry_after : nullptr);
  if (retry_after) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(env_.Now().time_since_epoch()).count();
    if (const auto pause = ParseRetryAfter(*retry_after, now)) {
      result.retry_after = std::min(*pause, kMaxRetryAfter);
    }
  }
  if (permit) note(permit->Finish(static_cast<bool>(result.error), env_.SteadyNow()));
  return result;
}

std::optional<std::vector<std::chrono::milliseconds>> WebHook::RetryWaitsFor(
    const Message& message) const {
  const auto policy = policies_.find(message.Endpoint);
  if (policy == policies_.end()) return std::nullopt;
  return policy->second->RetryWaits;
}

void WebHook::ListenMessages() {
  broker_->ReceiveJobs(*this);
  std::abort();  // ReceiveJobs never returns.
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
bool WebHook::ReturnsAtOnce(EventOperation operation) const {
  return operation != EventOperation::kPostEventoMySql;
}

Result<std::string> WebHook::SetConfigMySQL(const ConfigMYSQL&) { return std::string(); }
Result<std::string> WebHook::SetConfigActivex(const std::string&) { return std::string(); }

}  // namespace whk
