/*
 * Turns each queued delivery into attempts to post its message to the target endpoint, and tells
 * the job queue how they ended. Take builds a Job, which decodes the body and looks up the
 * endpoint's policy up front; Attempt then asks the policy's protection for admission, sends
 * through Post, hands the result back to the protection and turns it into a JobOutcome. Deliver
 * reaches the same Post without protection or log lines. Jobs refer back to their Deliveries for
 * policies, log, metrics and clock, so it must outlive them.
 */
#include "delivery/deliveries.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "delivery/dead_letter_text.h"
#include "delivery/message.h"
#include "delivery/signing.h"

namespace whk {
namespace {

double UnixSeconds(SystemTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

int64_t UnixSecondsNow(Env& env) {
  return std::chrono::duration_cast<std::chrono::seconds>(env.Now().time_since_epoch()).count();
}

}  // namespace

// One delivery for its whole life: decoded once, with its target's policy and, for a signed
// target, its webhook id from the stored bytes.
class Deliveries::Job final : public TakenJob {
 public:
  Job(const Deliveries& deliveries, const Delivery& delivery)
      : deliveries_(deliveries), message_(DecodeMessage(delivery.body)) {
    // A body that does not decode leaves lane_ empty and policy_ null, so RetryWaits tests the
    // pointer and Attempt returns before it would use it.
    if (!message_.ok()) return;
    lane_ = message_->Endpoint;
    policy_ = &deliveries_.policies_.For(lane_);
    if (policy_->signing() != nullptr) webhook_id_ = WebhookId(delivery.body);
  }

  const std::string& Lane() const override { return lane_; }
  const std::vector<std::chrono::milliseconds>* RetryWaits() const override {
    return policy_ != nullptr ? policy_->retry_waits() : nullptr;
  }

  JobOutcome Attempt(int attempt, bool last) override {
    const DayLog& log = *deliveries_.log_;
    if (!message_.ok()) {
      log.LogError("Failed to unmarshal json: " + message_.error().text());
      return JobOutcome::Dropped();
    }
    const std::string& id = message_->IDEvento;
    TargetProtection* protection = policy_->protection();
    // Held from the admission on, so that an exception on the way (from the log or the
    // delivery) gives back what the request took instead of keeping it for ever.
    std::optional<TargetProtection::Permit> permit;
    if (protection != nullptr) {
      const TargetProtection::Permit& held =
          permit.emplace(*protection, protection->Admit(deliveries_.env_.SteadyNow()));
      // Noted before the refusal is acted on, so a breaker change that comes with a refused
      // admission still gets its log line.
      Note(held.admission().change);
      if (!held.admission().admitted) {
        return JobOutcome::Deferred(held.admission().defer_for, held.admission().moment);
      }
    }
    // A job back from a delay queue was announced when it arrived the first time.
    if (attempt == 1) log.LogReceiveMessage("Enviando evento " + id);
    const DeliveryResult result =
        deliveries_.Post(*message_, *policy_, webhook_id_ ? &*webhook_id_ : nullptr);
    // A DeliveryResult converts to true when the attempt failed, so Finish receives true for a
    // failure. The clock is read again because the post took time.
    if (permit) Note(permit->Finish(static_cast<bool>(result), deliveries_.env_.SteadyNow()));
    if (!result) {
      log.LogReceiveMessage("Evento " + id + " Enviado correctamente");
      return JobOutcome::Delivered();
    }
    log.LogError("Failed to do webhook: event: " + id + " Attempt " + std::to_string(attempt) +
                 ": " + result.error.text());
    if (last) log.LogError("Discarted event: " + id);
    // Stays zero unless the policy honours Retry-After and the header parses. The current time is
    // passed because the header may hold a date instead of seconds; a pause above kMaxRetryAfter
    // is cut to it.
    std::chrono::milliseconds at_least{0};
    if (policy_->honor_retry_after() && result.retry_after) {
      if (const auto pause =
              ParseRetryAfter(*result.retry_after, UnixSecondsNow(deliveries_.env_))) {
        at_least = std::min(*pause, kMaxRetryAfter);
      }
    }
    return JobOutcome::Failed(Error::New(DeadLetterErrorText(result.error.text())), at_least);
  }

 private:
  // A breaker change: its line, and the breaker's state in the metrics.
  void Note(const std::optional<TargetProtection::Change>& change) const {
    if (!change) return;
    const DayLog& log = *deliveries_.log_;
    if (change->error) {
      log.LogError(change->text);
    } else {
      log.LogReceiveMessage(change->text);
    }
    // Not null here: a change comes only from a permit, and Attempt creates one only when the
    // policy has a protection.
    TargetProtection& protection = *policy_->protection();
    if (protection.has_breaker()) {
      Metrics& metrics = *deliveries_.metrics_;
      // Reads the state now, not as of the change, so with several workers the metric may already
      // show a later one.
      metrics.BreakerState(metrics.Target(lane_, [&] { return policy_->label(); }),
                           static_cast<int>(protection.state()));
    }
  }

  const Deliveries& deliveries_;
  const Result<Message> message_;
  std::string lane_;
  const TargetPolicy* policy_ = nullptr;
  std::optional<std::string> webhook_id_;
};

Deliveries::Deliveries(const std::vector<Target>& targets, PostAttempt post,
                       std::shared_ptr<const DayLog> log, std::shared_ptr<Metrics> metrics,
                       Env& env)
    : policies_(targets),
      post_(std::move(post)),
      log_(std::move(log)),
      metrics_(Metrics::OrNone(std::move(metrics))),
      env_(env) {
  // A target with a breaker shows its state from the start, an ordered one its queue.
  for (const Target& target : targets) {
    Metrics::TargetSeries& series =
        metrics_->Target(target.Endpoint, [&] { return TargetLabel(target.Endpoint); });
    // Looked up by endpoint, not read from this target's own settings, so targets sharing an
    // endpoint show the policy that its deliveries will use.
    const TargetProtection* protection = policies_.For(target.Endpoint).protection();
    if (protection != nullptr && protection->has_breaker()) {
      metrics_->BreakerState(series, static_cast<int>(BreakerState::kClosed));
    }
    if (target.Ordered) metrics_->OrderedHead(series, 0);
  }
}

Deliveries::Deliveries(const std::vector<Target>& targets, std::shared_ptr<DeliveryClient> client,
                       std::shared_ptr<const DayLog> log, std::shared_ptr<Metrics> metrics,
                       Env& env)
    : Deliveries(
          targets,
          [client = std::move(client)](const Message& message, const DeliverySigning* signing) {
            return DeliverMessage(*client, message, signing);
          },
          std::move(log), std::move(metrics), env) {}

Deliveries::~Deliveries() = default;

std::unique_ptr<TakenJob> Deliveries::Take(const Delivery& delivery) {
  return std::make_unique<Job>(*this, delivery);
}

DeliveryResult Deliveries::Deliver(const Message& message, std::string_view stored) const {
  const TargetPolicy& policy = policies_.For(message.Endpoint);
  std::optional<std::string> id;
  if (policy.signing() != nullptr) {
    // Without stored bytes the id is derived from a fresh encoding of the message.
    id = stored.empty() ? WebhookId(EncodeMessage(message)) : WebhookId(stored);
  }
  return Post(message, policy, id ? &*id : nullptr);
}

DeliveryResult Deliveries::Post(const Message& message, const TargetPolicy& policy,
                                const std::string* webhook_id) const {
  std::optional<DeliverySigning> signing;
  if (policy.signing() != nullptr && webhook_id != nullptr) {
    // The clock goes in as a function, so the signing time is read when the sender asks for it,
    // not here.
    signing.emplace(
        DeliverySigning{policy.signing(), *webhook_id, [this] { return UnixSecondsNow(env_); }});
  }
  // The steady clock measures the duration, so setting the system time cannot distort it; the wall
  // clock only dates the end of the attempt. If post_ throws, no metrics are recorded and the
  // exception passes to the caller.
  const auto start = env_.SteadyNow();
  DeliveryResult result = post_(message, signing ? &*signing : nullptr);
  const double seconds = std::chrono::duration<double>(env_.SteadyNow() - start).count();
  metrics_->AttemptFinished(
      metrics_->Target(message.Endpoint, [&] { return TargetLabel(message.Endpoint); }),
      result.outcome, seconds, UnixSeconds(env_.Now()));
  return result;
}

}  // namespace whk
