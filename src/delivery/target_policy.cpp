/*
 * Turns the configured targets into one policy per endpoint, which For then looks up, falling back
 * to an empty policy. Each policy copies its settings and keys, so it does not depend on the
 * target list afterwards.
 */
#include "delivery/target_policy.h"

#include <utility>

#include "http/url.h"

namespace whk {

std::string TargetLabel(std::string_view endpoint) {
  return PrintableUrl(endpoint).value_or("invalid endpoint");
}

TargetPolicy::TargetPolicy(const Target& target, const SigningKeys* signing)
    : label_(TargetLabel(target.Endpoint)),
      retry_waits_(target.RetryWaits),
      honor_retry_after_(target.HonorRetryAfter) {
  if (signing != nullptr) signing_ = *signing;
  // Settings equal to the defaults create no protection object, which is what has_limits reports.
  if (target.Protection != ProtectionSettings()) {
    protection_ = std::make_unique<TargetProtection>(target.Protection, label_);
  }
}

TargetPolicies::TargetPolicies(const std::vector<Target>& targets) {
  std::map<std::string_view, const SigningKeys*> signing;
  for (const Target& target : targets) {
    // emplace keeps the first entry, so later keys for the same endpoint are ignored.
    if (target.Signing) signing.emplace(target.Endpoint, &*target.Signing);
  }
  for (const Target& target : targets) {
    if (by_endpoint_.contains(target.Endpoint)) continue;
    const auto keys = signing.find(target.Endpoint);
    const TargetPolicy& policy =
        by_endpoint_
            .try_emplace(target.Endpoint, target, keys == signing.end() ? nullptr : keys->second)
            .first->second;
    if (policy.has_limits()) has_limits_ = true;
  }
}

const TargetPolicy& TargetPolicies::For(std::string_view endpoint) const {
  const auto it = by_endpoint_.find(endpoint);
  return it == by_endpoint_.end() ? none_ : it->second;
}

}  // namespace whk
