/*
 * Holds the known keys of the configuration as constant tables, each section linked to the ones
 * nested in it, and walks them for lookups and listings. The root table points at the sections for
 * targets, rabbitmq, delivery and metrics, and some of these point further down, so the path
 * listing reaches each key from one root. A nested table has to be defined before the table that
 * takes its address.
 */
#include "config/config_keys.h"

namespace whk {
namespace {

namespace key = config_key;

constexpr ConfigKey kSigningKeys[] = {
    {key::signing::kSecret},
    {key::signing::kSecrets},
    {key::signing::kSecretEnv},
};
// The second value sets may_hold_secrets; the other sections here keep its default, false.
constexpr ConfigSection kSigningSection{kSigningKeys, true};

constexpr ConfigKey kBreakerKeys[] = {
    {key::breaker::kFailures},
    {key::breaker::kCoolOff},
};
constexpr ConfigSection kBreakerSection{kBreakerKeys};

constexpr ConfigKey kRateKeys[] = {
    {key::rate::kPerSecond},
    {key::rate::kBurst},
};
constexpr ConfigSection kRateSection{kRateKeys};

constexpr ConfigKey kTargetKeys[] = {
    {key::target::kEndpoint},
    {key::target::kExpectCode},
    {key::target::kHeaders},
    {key::target::kEvents},
    {key::target::kSigning, &kSigningSection},
    {key::target::kCircuitBreaker, &kBreakerSection},
    {key::target::kRateLimit, &kRateSection},
    {key::target::kMaxInFlight},
    {key::target::kHonorRetryAfter},
    {key::target::kRetryWaits},
    {key::target::kOrdered},
};
constexpr ConfigSection kTargetSection{kTargetKeys};

constexpr ConfigKey kTlsKeys[] = {
    {key::tls::kEnabled}, {key::tls::kCaFile},     {key::tls::kCertFile},
    {key::tls::kKeyFile}, {key::tls::kServerName}, {key::tls::kVerify},
};
constexpr ConfigSection kTlsSection{kTlsKeys};

constexpr ConfigKey kRabbitMQKeys[] = {
    {key::rabbitmq::kUser},      {key::rabbitmq::kPass},        {key::rabbitmq::kUrl},
    {key::rabbitmq::kNodes},     {key::rabbitmq::kDeadLetters}, {key::rabbitmq::kQueueType},
    {key::rabbitmq::kPublisher}, {key::rabbitmq::kHoldLimit},   {key::rabbitmq::kTls, &kTlsSection},
};
constexpr ConfigSection kRabbitMQSection{kRabbitMQKeys};

constexpr ConfigKey kDeliveryKeys[] = {
    {key::delivery::kRetries},        {key::delivery::kWorkers},
    {key::delivery::kHeldDeliveries}, {key::delivery::kBlockPrivateNetworks},
    {key::delivery::kAllowNetworks},
};
constexpr ConfigSection kDeliverySection{kDeliveryKeys};

constexpr ConfigKey kMetricsKeys[] = {
    {key::metrics::kListen},
};
constexpr ConfigSection kMetricsSection{kMetricsKeys};

constexpr ConfigKey kRootKeys[] = {
    {key::kTargets, &kTargetSection, true},
    {key::kRabbitMQ, &kRabbitMQSection},
    {key::kDelivery, &kDeliverySection},
    {key::kMetrics, &kMetricsSection},
};
constexpr ConfigSection kRootSection{kRootKeys};

// Walks depth first, so a key is listed just before the keys under it. The recursion ends because
// no table links back to one above it.
void AppendPaths(const ConfigSection& section, const std::string& prefix,
                 std::vector<std::string>& paths) {
  for (const ConfigKey& known : section.keys) {
    std::string path = prefix.empty() ? std::string(known.name) : DottedKey(prefix, known.name);
    paths.push_back(path);
    if (known.section == nullptr) continue;
    // Added after the push, so the list holds plain "targets" while the keys below it start with
    // "targets[].".
    if (known.sequence) path += "[]";
    AppendPaths(*known.section, path, paths);
  }
}

}  // namespace

// Compares the names one by one. The result points into the span, so for the constant tables above
// it stays valid for the whole run.
const ConfigKey* ConfigSection::Find(std::string_view name) const {
  for (const ConfigKey& known : keys) {
    if (known.name == name) return &known;
  }
  return nullptr;
}

const ConfigSection& ConfigRootSection() { return kRootSection; }

std::vector<std::string> ConfigKeyPaths() {
  std::vector<std::string> paths;
  AppendPaths(kRootSection, "", paths);
  return paths;
}

std::string DottedKey(std::string_view section, std::string_view name) {
  std::string dotted(section);
  dotted += '.';
  dotted.append(name);
  return dotted;
}

}  // namespace whk
