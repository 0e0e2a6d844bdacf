#include "jobstool/config_check.h"

#include <chrono>
#include <iostream>

#include "base/json_string.h"
#include "config/config_file.h"
#include "config/config_keys.h"
#include "config/unknown_keys.h"
#include "http/url.h"
#include "jobqueue/broker_nodes.h"
#include "queue/broker_connection.h"

namespace whk {
namespace {

std::string Json(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// `,"warnings":[...]` when there are any.
void AppendWarnings(std::string& out, const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  out += ",\"warnings\":[";
  for (size_t w = 0; w < warnings.size(); ++w) {
    if (w > 0) out += ',';
    AppendJsonString(out, warnings[w]);
  }
  out += ']';
}

// Key paths as the summary names them, from the key table: "rabbitmq.nodes",
// "delivery.workers", "targets[].signing".
std::string RabbitMQKey(std::string_view name) { return DottedKey(config_key::kRabbitMQ, name); }
std::string DeliveryKey(std::string_view name) { return DottedKey(config_key::kDelivery, name); }
std::string TargetKey(std::string_view name) {
  return DottedKey(std::string(config_key::kTargets) + "[]", name);
}

std::string ShownEndpoint(const Target& target) {
  if (target.Endpoint.empty()) return "(no endpoint)";
  return PrintableUrl(target.Endpoint).value_or("(unparsable endpoint)");
}

std::string HoldLimitText(std::chrono::milliseconds limit) {
  const int64_t ms = limit.count();
  if (ms % 60000 == 0) return std::to_string(ms / 60000) + "m";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::vector<std::string> ShownBrokerAddresses(const RabbitMQSettings& settings) {
  std::vector<std::string> shown;
  for (const BrokerAddress& address : BrokerAddresses(settings)) {
    shown.push_back(address.Redacted());
  }
  return shown;
}

// The `rabbitmq.tls` settings in force, e.g. "on, caFile /etc/ca.pem, client certificate".
std::string TlsText(const BrokerTlsSettings& tls) {
  std::string text = "on";
  const auto add = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    text += ", ";
    text.append(key);
    text += ' ';
    text += value;
  };
  add(config_key::tls::kCaFile, tls.CaFile);
  if (!tls.CertFile.empty()) text += ", client certificate";
  add(config_key::tls::kServerName, tls.ServerName);
  if (!tls.Verify) text += ", verify false";
  return text;
}

void CheckConnections(const RabbitMQSettings& settings, const BrokerTransport& transport, bool json,
                      int& status) {
  size_t answered = 0;
  std::string out = json ? ",\"connect\":[" : "";
  bool first = true;
  for (const BrokerAddress& address : BrokerAddresses(settings)) {
    Result<std::unique_ptr<BrokerConnection>> connection =
        DialBroker(address, DialSettings(), transport);
    const bool ok = connection.ok();
    if (ok) {
      ++answered;
      CloseConnection(**connection).IgnoreError();
    }
    // Dial errors never hold the password.
    const std::string result = ok ? "connected" : "failed: " + connection.error().text();
    if (json) {
      if (!first) out += ",";
      out += "{\"broker\":" + Json(address.Redacted()) +
             ",\"connected\":" + (ok ? "true" : "false") +
             (ok ? std::string() : ",\"error\":" + Json(connection.error().text())) + "}";
    } else {
      out += "connect " + address.Redacted() + ": " + result + "\n";
    }
    first = false;
  }
  if (json) out += "]";
  std::cout << out;
  if (answered == 0) status = 1;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> OptInKeysInForce(const Config& config) {
  std::vector<std::pair<std::string, std::string>> keys;
  size_t signing = 0;
  for (const Target& target : config.Targets) signing += target.Signing ? 1 : 0;
  if (signing > 0) {
    keys.emplace_back(
        TargetKey(config_key::target::kSigning),
        std::to_string(signing) + " of " + std::to_string(config.Targets.size()) + " targets");
  }
  if (config.Metrics) {
    keys.emplace_back(DottedKey(config_key::kMetrics, config_key::metrics::kListen),
                      config.Metrics->Listen.Text());
  }
  const RabbitMQSettings& rabbit = config.RabbitMQ;
  if (!rabbit.Nodes.empty()) {
    std::string nodes;
    for (const std::string& node : rabbit.Nodes) nodes += (nodes.empty() ? "" : " ") + node;
    keys.emplace_back(RabbitMQKey(config_key::rabbitmq::kNodes), nodes);
  }
  if (rabbit.DeadLetters) {
    keys.emplace_back(RabbitMQKey(config_key::rabbitmq::kDeadLetters), "true");
  }
  if (rabbit.QueueType == BrokerQueueType::kQuorum) {
    keys.emplace_back(RabbitMQKey(config_key::rabbitmq::kQueueType), "quorum");
  }
  if (rabbit.Publisher == PublisherMode::kShared) {
    keys.emplace_back(RabbitMQKey(config_key::rabbitmq::kPublisher), "shared");
  }
  if (rabbit.Tls.Enabled)
    keys.emplace_back(RabbitMQKey(config_key::rabbitmq::kTls), TlsText(rabbit.Tls));
  if (rabbit.HoldLimit) {
    keys.emplace_back(RabbitMQKey(config_key::rabbitmq::kHoldLimit),
                      HoldLimitText(*rabbit.HoldLimit));
  }
  if (config.Delivery.Retries == RetryMode::kQueue) {
    keys.emplace_back(DeliveryKey(config_key::delivery::kRetries), "queue");
  }
  if (config.Delivery.Workers != 1) {
    keys.emplace_back(DeliveryKey(config_key::delivery::kWorkers),
                      std::to_string(config.Delivery.Workers));
  }
  if (config.Delivery.HeldDeliveries != 0) {
    keys.emplace_back(DeliveryKey(config_key::delivery::kHeldDeliveries),
                      std::to_string(config.Delivery.HeldDeliveries));
  }
  if (config.Guard) {
    keys.emplace_back(
        DeliveryKey(config_key::delivery::kBlockPrivateNetworks),
        "true, " + std::to_string(config.Guard->allowed().size()) + " allowed networks");
  }
  // Each target's own keys: how many targets set them.
  const auto per_target = [&](std::string_view name, auto&& has) {
    size_t count = 0;
    for (const Target& target : config.Targets) count += has(target) ? 1 : 0;
    if (count == 0) return;
    keys.emplace_back(TargetKey(name), std::to_string(count) + " of " +
                                           std::to_string(config.Targets.size()) + " targets");
  };
  per_target(config_key::target::kCircuitBreaker,
             [](const Target& t) { return t.Protection.Breaker; });
  per_target(config_key::target::kRateLimit, [](const Target& t) { return t.Protection.Rate; });
  per_target(config_key::target::kMaxInFlight,
             [](const Target& t) { return t.Protection.MaxInFlight > 0; });
  per_target(config_key::target::kHonorRetryAfter,
             [](const Target& t) { return t.HonorRetryAfter; });
  per_target(config_key::target::kRetryWaits,
             [](const Target& t) { return t.RetryWaits.has_value(); });
  per_target(config_key::target::kOrdered, [](const Target& t) { return t.Ordered; });
  return keys;
}

std::string ConfigSummaryText(const Config& config) {
  std::string out = "configuration is valid\n";
  if (config.Targets.empty()) out += "targets: none (post events produce no jobs)\n";
  for (size_t i = 0; i < config.Targets.size(); ++i) {
    const Target& target = config.Targets[i];
    out += "target " + std::to_string(i + 1) + ": " + ShownEndpoint(target) + "  expect " +
           std::to_string(target.ExpectCode) + "  events: ";
    if (target.Events.empty()) out += "none";
    for (size_t e = 0; e < target.Events.size(); ++e) {
      out += (e > 0 ? ", " : "") + target.Events[e];
    }
    out += target.Signing ? "  signed\n" : "\n";
  }
  for (const std::string& address : ShownBrokerAddresses(config.RabbitMQ)) {
    out += "broker: " + address + "\n";
  }
  out += "opt-in keys in force: ";
  const auto keys = OptInKeysInForce(config);
  if (keys.empty()) out += "none";
  for (size_t k = 0; k < keys.size(); ++k) {
    out += (k > 0 ? ", " : "") + keys[k].first + ": " + keys[k].second;
  }
  return out + "\n";
}

// Built by appending (GCC 12 at -O3 reports a false -Wrestrict inside `"literal" + std::string`).
std::string ConfigSummaryJson(const Config& config, const std::vector<std::string>& warnings) {
  std::string out = "{\"ok\":true,\"targets\":[";
  for (size_t i = 0; i < config.Targets.size(); ++i) {
    const Target& target = config.Targets[i];
    if (i > 0) out += ',';
    out += "{\"endpoint\":";
    AppendJsonString(out, ShownEndpoint(target));
    out += ",\"expectCode\":";
    out += std::to_string(target.ExpectCode);
    out += ",\"events\":[";
    for (size_t e = 0; e < target.Events.size(); ++e) {
      if (e > 0) out += ',';
      AppendJsonString(out, target.Events[e]);
    }
    out += "],\"signed\":";
    out += target.Signing ? "true}" : "false}";
  }
  out += "],\"broker\":[";
  const std::vector<std::string> addresses = ShownBrokerAddresses(config.RabbitMQ);
  for (size_t a = 0; a < addresses.size(); ++a) {
    if (a > 0) out += ',';
    AppendJsonString(out, addresses[a]);
  }
  out += "],\"optIn\":{";
  const auto keys = OptInKeysInForce(config);
  for (size_t k = 0; k < keys.size(); ++k) {
    if (k > 0) out += ',';
    AppendJsonString(out, keys[k].first);
    out += ':';
    AppendJsonString(out, keys[k].second);
  }
  out += '}';
  AppendWarnings(out, warnings);
  out += '}';
  return out;
}

namespace {

// Prints why the plugin would refuse the file, then the file's unknown keys (a misspelt key is
// often the cause), and returns 1. The search is made on a text that may not parse; one that
// does not parse gives no key lines, the problem already being the parser's.
int PrintRefusal(const std::string& message, const Result<std::string>& text, bool json) {
  std::vector<std::string> unknown;
  if (text.ok()) {
    Result<std::vector<std::string>> found = FindUnknownConfigKeys(*text);
    if (found.ok()) unknown = std::move(found).value();
  }
  if (json) {
    std::string out = "{\"ok\":false,\"message\":";
    AppendJsonString(out, message);
    AppendWarnings(out, unknown);
    std::cout << out << "}\n";
  } else {
    std::cout << message << "\n";
    for (const std::string& line : unknown) std::cout << line << "\n";
  }
  return 1;
}

}  // namespace

int RunCheckConfig(const std::string& dir, const std::vector<std::string>& args, bool json) {
  bool connect = false;
  bool strict = false;
  for (const std::string& arg : args) {
    if (arg == "--connect") {
      connect = true;
    } else if (arg == "--strict") {
      strict = true;
    } else {
      std::cerr << "webhooks-jobs: check-config takes only --connect and --strict, not " << arg
                << "\n";
      return 2;
    }
  }
  Result<std::string> text = ReadConfigFile(dir);
  Result<Config> config = text.ok() ? DecodeConfigFile(*text) : Result<Config>(text.error());
  if (!config.ok()) return PrintRefusal(config.error().text(), text, json);
  // The TLS files are read as the plugin reads them at start-up.
  Result<std::shared_ptr<const BrokerTransport>> transport = SettingsTransport(config->RabbitMQ);
  if (!transport.ok()) return PrintRefusal(transport.error().text(), text, json);
  // The file decoded, so it parses: the search cannot fail.
  Result<std::vector<std::string>> found = FindUnknownConfigKeys(*text);
  std::vector<std::string> warnings = found.ok() ? *found : std::vector<std::string>();
  if (config->RabbitMQ.Tls.Enabled && !config->RabbitMQ.Tls.Verify) {
    warnings.emplace_back(kUnverifiedTlsWarning);
  }
  int status = strict && !warnings.empty() ? 1 : 0;
  if (json) {
    std::string summary = ConfigSummaryJson(*config, warnings);
    summary.pop_back();  // the closing brace: the connection results go inside
    std::cout << summary << std::flush;
    if (connect) CheckConnections(config->RabbitMQ, **transport, json, status);
    std::cout << "}\n";
  } else {
    for (const std::string& warning : warnings) std::cout << warning << "\n";
    std::cout << ConfigSummaryText(*config) << std::flush;
    if (connect) CheckConnections(config->RabbitMQ, **transport, json, status);
  }
  return status;
}

}  // namespace whk
