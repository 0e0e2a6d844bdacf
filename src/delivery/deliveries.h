// Deliveries: the plugin's side of the consumer. It takes each delivery once (decoding the
// job, finding its target's policy, keeping the stored bytes) and makes the job's attempts:
// the target's protections, the POST, signing, Retry-After, the day-file lines and the
// metrics of each attempt.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/env.h"
#include "config/config.h"
#include "delivery/day_log.h"
#include "delivery/delivery.h"
#include "delivery/target_policy.h"
#include "http/delivery_client.h"
#include "jobqueue/job_handler.h"
#include "metrics/metrics.h"

namespace whk {

// Sends one attempt's request (and its redirects) for `message`, signed with `signing` when
// it is given. The plugin's is DeliverMessage through its DeliveryClient; tests give their own.
using PostAttempt =
    std::function<DeliveryResult(const Message& message, const DeliverySigning* signing)>;

// Built once before the consumer starts and read-only afterwards (the protections are
// thread-safe), so its jobs may run on several workers at once. `log`, `metrics` and `env`
// must outlive every job it made; `env` stamps signed requests and times attempts.
class Deliveries final : public JobHandler {
 public:
  Deliveries(const std::vector<Target>& targets, PostAttempt post,
             std::shared_ptr<const DayLog> log, std::shared_ptr<Metrics> metrics = nullptr,
             Env& env = RealEnv());
  // Posting through `client`, shared so that a delivery still running while the process ends
  // cannot meet a destroyed one.
  Deliveries(const std::vector<Target>& targets, std::shared_ptr<DeliveryClient> client,
             std::shared_ptr<const DayLog> log, std::shared_ptr<Metrics> metrics = nullptr,
             Env& env = RealEnv());
  ~Deliveries() override;

  // The job in `delivery`, decoded once. Each attempt: a job that does not decode is dropped
  // ("Failed to unmarshal json: ..."); one its target's protections hold back is deferred
  // (for a moment, or for an open breaker's cool-off) with no line of its own; otherwise
  // "Enviando evento <id>" before attempt 1, then "Evento <id> Enviado correctamente" on
  // success or "Failed to do webhook: event: <id> Attempt <n>: <error>" (and, after the last
  // attempt, "Discarted event: <id>"); the breaker's changes are logged as they happen.
  std::unique_ptr<TakenJob> Take(const Delivery& delivery) override;
  bool HasLimits() const override { return policies_.HasLimits(); }

  // One POST of `message` with its target's signing and the attempt's metrics, and nothing
  // else (no protection, no log line). `stored`: the job's bytes as the broker keeps them, from
  // which a signed request's webhook id comes; empty: the message as this plugin encodes it.
  DeliveryResult Deliver(const Message& message, std::string_view stored = {}) const;

  const TargetPolicies& policies() const { return policies_; }

 private:
  class Job;
  DeliveryResult Post(const Message& message, const TargetPolicy& policy,
                      const std::string* webhook_id) const;

  const TargetPolicies policies_;
  const PostAttempt post_;
  const std::shared_ptr<const DayLog> log_;
  const std::shared_ptr<Metrics> metrics_;
  Env& env_;
};

}  // namespace whk
