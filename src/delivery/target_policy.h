// TargetPolicy: everything the jobs to one endpoint are delivered under (their schedule, the
// signing keys, the breaker, the rate and in-flight limits, Retry-After), built once from the
// configuration. A new per-target protection belongs here.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "delivery/signing.h"
#include "delivery/target_protection.h"

namespace whk {

// Read-only after construction except its protection, which is thread-safe.
class TargetPolicy {
 public:
  // No policy: the consumer's schedule, unsigned, no protection, Retry-After ignored.
  TargetPolicy() = default;
  // The policy `target` holds for its endpoint, signed with `signing` (may be null).
  TargetPolicy(const Target& target, const SigningKeys* signing);

  // The endpoint as log lines and metrics show it: without user information.
  const std::string& label() const { return label_; }
  // The waits between attempts of a schedule of its own; null: the consumer's.
  const std::vector<std::chrono::milliseconds>* retry_waits() const {
    return retry_waits_ ? &*retry_waits_ : nullptr;
  }
  // The keys every request is signed with; null: unsigned.
  const SigningKeys* signing() const { return signing_ ? &*signing_ : nullptr; }
  bool honor_retry_after() const { return honor_retry_after_; }
  // The breaker and limits; null when the target has none of them.
  TargetProtection* protection() const { return protection_.get(); }
  bool has_limits() const { return protection_ != nullptr; }

 private:
  std::string label_;
  std::optional<std::vector<std::chrono::milliseconds>> retry_waits_;
  std::optional<SigningKeys> signing_;
  bool honor_retry_after_ = false;
  std::unique_ptr<TargetProtection> protection_;
};

// The policies of every configured endpoint. The first target with an endpoint holds its
// policy, also when it sets none of the policy keys; the signing keys are those of the first
// target with that endpoint that has keys, so that no endpoint a target signs for is posted to
// unsigned.
class TargetPolicies {
 public:
  explicit TargetPolicies(const std::vector<Target>& targets);

  // The policy of `endpoint`; an endpoint no target names (a job queued under an older
  // configuration) has none.
  const TargetPolicy& For(std::string_view endpoint) const;

  // True when some endpoint has a breaker or a limit.
  bool HasLimits() const { return has_limits_; }

  // Every configured endpoint with its policy, in endpoint order.
  const std::map<std::string, TargetPolicy, std::less<>>& all() const { return by_endpoint_; }

 private:
  std::map<std::string, TargetPolicy, std::less<>> by_endpoint_;
  const TargetPolicy none_;
  bool has_limits_ = false;
};

// The endpoint as a label: without user information, so no password shows.
std::string TargetLabel(std::string_view endpoint);

}  // namespace whk
