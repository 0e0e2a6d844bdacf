/*
 * Turns YAML text into a Config, or into one error that lists the problems found. The free
 * function DecodeConfig parses the first document and runs a ConfigDecoder over its tree: a method
 * per section writes straight into the Config and, on a bad value, records a problem in the shared
 * field reader and carries on, so one run can report several mistakes. FinishOrdered has to come
 * after that walk, because it weighs ordered targets against broker settings that may stand later
 * in the document; OrderedHoldProblem does the arithmetic for it. Once the alias budget is spent
 * the list loops stop early and the partly filled Config is dropped.
 */
#include "config/config.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/quote.h"
#include "config/config_keys.h"
#include "config/yaml_document.h"
#include "config/yaml_fields.h"
#include "jobqueue/broker_nodes.h"
#include "jobqueue/queue_names.h"
#include "jobqueue/retry_schedule.h"

namespace whk {
namespace {

// Both limits must be the same number, or one layer would accept an input size that the other
// refuses; a change to one alone stops the build.
static_assert(kMaxConfigBytes == kMaxYamlInputBytes);

// Destination type names used in type problems.
constexpr std::string_view kConfigType = "Config";
constexpr std::string_view kRabbitMQType = "RabbitMQ";
constexpr std::string_view kTargetsType = "sequence of Target";
constexpr std::string_view kTargetType = "Target";
constexpr std::string_view kHeadersType = "map of string to string";
constexpr std::string_view kEventsType = "sequence of string";
constexpr std::string_view kSigningType = "Signing";
constexpr std::string_view kMetricsType = "Metrics";
constexpr std::string_view kTlsType = "TLS";

// Work that aliases may add beyond the document itself (nodes visited plus bytes copied):
// the larger of this floor and the input size. It keeps a small file from expanding into
// gigabytes through aliases of aliases.
constexpr size_t kMinAliasExpansion = size_t{1} << 20;

// Walks the known shape of the configuration, collecting problems in document order.
// Recursion follows the fixed shape (at most five levels), never the document's depth.
class ConfigDecoder {
 public:
  // Keeps a reference to `doc`, so the document must outlive the decoder. With `read_secrets`
  // false, DecodeTarget skips the signing section: no secret is decoded, no environment variable
  // is read and no problem in it is reported.
  ConfigDecoder(const YamlDocument& doc, size_t alias_budget, bool read_secrets)
      : fields_(doc, alias_budget), doc_(doc), read_secrets_(read_secrets) {}

  // Shows the pattern the section methods follow: work on the node that WithNode hands to the
  // lambda rather than on `id`, let null leave the destination as it was, and report a wrong kind
  // of node and return. A key that matches no branch changes nothing here.
  void DecodeConfig(YamlNodeId id, Config& config) {
    fields_.WithNode(id, [&](YamlNodeId node) {
      if (fields_.IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kMapping) return fields_.AddTypeProblem(node, kConfigType);
      using namespace config_key;
      fields_.ForEachField(node, [&](std::string_view key, YamlNodeId value) {
        if (key == kTargets) {
          DecodeTargets(value, config.Targets);
        } else if (key == kRabbitMQ) {
          DecodeRabbitMQ(value, config.RabbitMQ);
        } else if (key == kDelivery) {
          DecodeDelivery(value, config.Delivery, config.Guard);
        } else if (key == kMetrics) {
          DecodeMetrics(value, config.Metrics);
        }
      });
    });
  }

  // Checks what the ordered targets need from the other sections, then lists their queues in
  // config.Delivery.OrderedQueues (each endpoint once, in the targets' order).
  // The settings checked are those the endpoint's jobs are delivered with: its first target's,
  // which every job of the endpoint, ordered or not, takes through the ordered queue.
  void FinishOrdered(Config& config) {
    const std::vector<Target>& targets = config.Targets;
    std::unordered_map<std::string_view, size_t> first_with;  // endpoint -> its first target
    // try_emplace keeps the index already stored, so a repeated endpoint stays mapped to its first
    // target. The keys are views into the targets' own strings, which holds only while the list is
    // left unchanged, as it is in this method.
    for (size_t i = 0; i < targets.size(); ++i) first_with.try_emplace(targets[i].Endpoint, i);
    for (const auto& [index, node] : ordered_keys_) {
      // An `ordered` key is recorded whatever its value, so targets that ended up with Ordered
      // false are passed over here.
      if (index >= targets.size() || !targets[index].Ordered) continue;
      // Cannot throw: the loop above entered the endpoint of every target.
      const size_t first = first_with.at(targets[index].Endpoint);
      std::optional<std::string> problem = OrderedHoldProblem(targets[first], config.RabbitMQ);
      if (!problem) continue;
      // With targets 0 and 2 on one endpoint and only target 2 ordered, target 0's settings are
      // checked, the problem is placed at target 2's key, and the text names "target 1", counting
      // from one.
      if (first != index) {
        *problem += "; target " + std::to_string(first + 1) +
                    " is the first with this endpoint, and its settings apply to all the "
                    "endpoint's jobs";
      }
      fields_.AddValueProblem(node, config_key::target::kOrdered, *problem);
    }
    // Runs even if problems were just added; the list then goes nowhere, as DecodeConfig returns
    // the error instead of the Config.
    for (const Target& target : config.Targets) {
      if (!target.Ordered) continue;
      std::string queue = OrderedQueueName(target.Endpoint);
      auto& queues = config.Delivery.OrderedQueues;
      // A linear search rather than a set, because the queues must keep the order of the targets.
      if (std::find(queues.begin(), queues.end(), queue) == queues.end()) {
        queues.push_back(std::move(queue));
      }
    }
  }

  const std::vector<std::string>& problems() const { return fields_.problems(); }
  bool over_budget() const { return fields_.over_budget(); }

 private:
  void DecodeTargets(YamlNodeId id, std::vector<Target>& targets) {
    fields_.WithNode(id, [&](YamlNodeId node) {
      if (fields_.IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kSequence) return fields_.AddTypeProblem(node, kTargetsType);
      const YamlNodeId* children = doc_.children_begin(node);
      const size_t count = doc_.children_count(node);
      targets.clear();
      // The count comes from the document, so the memory reserved up front is capped at 1024
      // targets; a longer list simply grows as it is filled.
      targets.reserve(std::min<size_t>(count, 1024));
      // The recorded indexes refer to the list cleared just above. Left in place, they would point
      // at unrelated targets of the new list.
      ordered_keys_.clear();
      for (size_t i = 0; i < count && !fields_.over_budget(); ++i) {
        // Taken before emplace_back, so it is the index the new target is about to get;
        // DecodeTarget stores it beside an `ordered` key.
        current_target_ = targets.size();
        // The target is added before its node is looked at, so a null entry still takes a place
        // and later indexes keep matching the positions in the document. The reference stays valid
        // because nothing below DecodeTarget adds to the list.
        DecodeTarget(children[i], targets.emplace_back());
      }
    });
  }

  void DecodeTarget(YamlNodeId id, Target& target) {
    fields_.WithNode(id, [&](YamlNodeId node) {
      if (fields_.IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kMapping) return fields_.AddTypeProblem(node, kTargetType);
      using namespace config_key::target;
      fields_.ForEachField(node, [&](std::string_view key, YamlNodeId value) {
        if (key == kEndpoint) {
          fields_.DecodeString(value, target.Endpoint);
        } else if (key == kHeaders) {
          DecodeHeaders(value, target.Headers);
        } else if (key == kExpectCode) {
          fields_.DecodeInt64(value, target.ExpectCode);
        } else if (key == kEvents) {
          // When secrets are not to be read this branch is not taken, and the key is passed over
          // like an unknown one.
          DecodeEvents(value, target.Events);
        } else if (key == kSigning && read_secrets_) {
          DecodeSigning(value, target.Signing);
        } else if (key == kCircuitBreaker) {
          DecodeCircuitBreaker(value, target.Protection.Breaker);
        } else if (key == kRateLimit) {
          DecodeRateLimit(value, target.Protection.Rate);
        } else if (key == kMaxInFlight) {
          fields_.DecodeBoundedInt(value, kMaxInFlight, 1, kMaxInFlightLimit,
                                   target.Protection.MaxInFlight);
        } else if (key == kHonorRetryAfter) {
          // Spelled out in full in the next branch because a plain kRetryWaits is also the default
          // list of waits that OrderedHoldProblem walks.
          fields_.DecodeBool(value, kHonorRetryAfter, target.HonorRetryAfter);
        } else if (key == config_key::target::kRetryWaits) {
          DecodeRetryWaits(value, target.RetryWaits);
        } else if (key == kOrdered) {
          fields_.DecodeBool(value, kOrdered, target.Ordered);
          // Keeps the node so that FinishOrdered can place its problem at this key, long after the
          // walk has moved on.
          ordered_keys_.emplace_back(current_target_, value);
        }
      });
    });
  }

  void DecodeHeaders(YamlNodeId id, std::optional<HeaderMap>& headers) {
    fields_.WithNode(id, [&](YamlNodeId node) {
      if (fields_.IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kMapping) return fields_.AddTypeProblem(node, kHeadersType);
      // From here on the headers count as given: an empty mapping yields an empty map, while null
      // leaves the optional as it was.
      HeaderMap& map = headers.emplace();
      fields_.ForEachPair(node, [&](YamlNodeId key, YamlNodeId value) {
        // YAML allows a sequence or a mapping as a key, which cannot be a header name; the pair is
        // reported and the remaining ones are still read.
        if (doc_.kind(key) != YamlKind::kScalar)
          return fields_.AddTypeProblem(key, kStringTypeName);
        std::string name;
        fields_.DecodeString(key, name);
        fields_.DecodeString(value, map[std::move(name)]);
      });
    });
  }

  // Also reads the `secrets` list of the signing section, which has the same shape. Entries read
  // earlier are replaced, not added to.
  void DecodeEvents(YamlNodeId id, std::vector<std::string>& events) {
    fields_.WithNode(id, [&](YamlNodeId node) {
      if (fields_.IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kSequence) return fields_.AddTypeProblem(node, kEventsType);
      const YamlNodeId* children = doc_.children_begin(node);
      const size_t count = doc_.children_count(node);
      events.clear();
      for (size_t i = 0; i < count && !fields_.over_budget(); ++i) {
        fields_.DecodeString(children[i], events.emplace_back());
      }
    });
  }

  void DecodeRabbitMQ(YamlNodeId id, RabbitMQSettings& settings) {
    fields_.WithNode(id, [&](YamlNodeId node) {
      if (fields_.IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kMapping) return fields_.AddTypeProblem(node, kRabbitMQType);
      using namespace config_key::rabbitmq;
      const auto name = [](std::string_view key) { return DottedKey(config_key::kRabbitMQ, key); };
      // The url and `tls.enabled` may come in either order, so both are only noted during the walk
      // and compared once it is over.
      std::optional<YamlNodeId> url_node;
      std::optional<bool> tls_enabled;  // as `tls.enabled` gives it
      fields_.ForEachField(node, [&](std::string_view key, YamlNodeId value) {
        if (key == kUser) {
          fields_.DecodeString(value, settings.User);
        } else if (key == kPass) {
          fields_.DecodeString(value, settings.Pass);
        } else if (key == kUrl) {
          fields_.DecodeString(value, settings.URL);
          url_node = value;
        } else if (key == kTls) {
          DecodeTls(value, settings.Tls, tls_enabled);
        } else if (key == kPublisher) {
          fields_.DecodeChoice(
              value, name(kPublisher),
              {{"per-job", PublisherMode::kPerJob}, {"shared", PublisherMode::kShared}},
              settings.Publisher);
        } else if (key == kNodes) {
          DecodeNodes(value, settings.Nodes);
        } else if (key == kDeadLetters) {
          fields_.DecodeBool(value, name(kDeadLetters), settings.DeadLetters);
        } else if (key == kQueueType) {
          fields_.DecodeChoice(
              value, name(kQueueType),
              {{"classic", BrokerQueueType::kClassic}, {"quorum", BrokerQueueType::kQuorum}},
              settings.QueueType);
        } else if (key == kHoldLimit) {
          // From 1s, so an accepted value is never zero.
          std::chrono::milliseconds limit{0};
          fields_.DecodeBoundedDuration(value, name(kHoldLimit), kMinHoldLimit, kUnackedHoldLimit,
                                        "a duration from 1s to 25m, such as 10m", limit);
          // Zero means that no value was accepted. HoldLimit then keeps its state, and if that is
          // unset, OrderedHoldProblem falls back to kUnackedHoldLimit.
          if (limit.count() > 0) settings.HoldLimit = limit;
        }
      });
      // Applied before the url is looked at: a url without a scheme leaves this value in force,
      // and one with a scheme either agrees with it or is reported.
      if (tls_enabled) settings.Tls.Enabled = *tls_enabled;
      if (url_node) TakeUrlScheme(*url_node, settings, tls_enabled);
    });
  }

  // A url that starts with "amqps://" switches TLS on; one with "amqp://" keeps it off. The url
  // itself stays as written (the addresses are built without the prefix). A prefix that
  // contradicts `tls.enabled` is a problem.
  void TakeUrlScheme(YamlNodeId url_node, RabbitMQSettings& settings,
                     std::optional<bool> tls_enabled) {
    const std::optional<bool> tls = UrlAsksForTls(settings.URL);
    // A url that names no scheme says nothing about TLS, so whatever `tls.enabled` or the default
    // gave stays.
    if (!tls) return;
    if (tls_enabled && *tls_enabled != *tls) {
      std::string reason(*tls ? "amqps:// asks for TLS" : "amqp:// asks for a plain connection");
      reason += ", and ";
      reason += DottedKey(config_key::kRabbitMQ, config_key::rabbitmq::kTls);
      reason += '.';
      reason.append(config_key::tls::kEnabled);
      // The two values differ in this branch, so `tls.enabled` is the opposite of what the url
      // asks for and need not be read again.
      reason += *tls ? " is false" : " is true";
      fields_.AddValueProblem(url_node,
                              DottedKey(config_key::kRabbitMQ, config_key::rabbitmq::kUrl), reason);
      return;
    }
    settings.Tls.Enabled = *tls;
  }

  // The `tls` mapping of `rabbitmq`; `enabled` is returned apart, for the url's scheme to be
  // checked against it.
  void DecodeTls(YamlNodeId id, BrokerTlsSettings& tls, std::optional<bool>& enabled) {
    fields_.WithNode(id, [&](YamlNodeId node) {
      if (fields_.IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kMapping) return fields_.AddTypeProblem(node, kTlsType);
      using namespace config_key::tls;
      const std::string section = DottedKey(config_key::kRabbitMQ, config_key::rabbitmq::kTls);
      fields_.ForEachField(node, [&](std::string_view key, YamlNodeId value) {
        if (key == kEnabled) {
          bool on = false;
          const size_t problems = fields_.problems().size();
          fields_.DecodeBool(value, DottedKey(section, kEnabled), on);
          if (fields_.problems().size() == problems && !fields_.IsNull(value)) enabled = on;
        } else if (key == kCaFile) {
          fields_.DecodeString(value, tls.CaFile);
        } else if (key == kCertFile) {
          fields_.DecodeString(value, tls.CertFile);
        } else if (key == kKeyFile) {
          fields_.DecodeString(value, tls.KeyFile);
        } else if (key == kServerName) {
          fields_.DecodeString(value, tls.ServerName);
        } else if (key == kVerify) {
          fields_.DecodeBool(value, DottedKey(section, kVerify), tls.Verify);
        }
      });
    });
  }

  void DecodeCircuitBreaker(YamlNodeId id, std::optional<CircuitBreakerSettings>& breaker) {
    using namespace config_key::target;
    using namespace config_key::breaker;
    fields_.WithNode(id, [&](YamlNodeId node) {
      if (fields_.IsNull(node)) return;
      // Reported under the key's name with the two expected fields, instead of by a destination
      // type name as in DecodeTarget.
      if (doc_.kind(node) != YamlKind::kMapping) {
        return fields_.AddKeyProblem(
            node, kCircuitBreaker,
            "a mapping with " + std::string(kFailures) + " and " + std::string(kCoolOff));
      }
      // The mapping's presence is what switches the breaker on: with a field left out, or with an
      // empty mapping, the settings keep their own defaults for it.
      CircuitBreakerSettings& settings = breaker.emplace();
      fields_.ForEachField(node, [&](std::string_view key, YamlNodeId value) {
        if (key == kFailures) {
          fields_.DecodeBoundedInt(value, DottedKey(kCircuitBreaker, kFailures), 1,
                                   kMaxBreakerFailures, settings.Failures);
        } else if (key == kCoolOff) {
          fields_.DecodeBoundedDuration(value, DottedKey(kCircuitBreaker, kCoolOff),
                                        kMinBreakerCoolOff, kMaxBreakerCoolOff,
                                        "a duration from 1s to 24h, such as 1m", settings.CoolOff);
        }
      });
    });
  }

  void DecodeRateLimit(YamlNodeId id, std::optional<RateLimitSettings>& rate) {
    using namespace config_key::target;
    using namespace config_key::rate;
    const std::string want =
        "a mapping with " + std::string(kPerSecond) + " and " + std::string(kBurst);
    fields_.WithNode(id, [&](YamlNodeId node) {
      if (fields_.IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kMapping) {
        return fields_.AddKeyProblem(node, kRateLimit, want);
      }
      RateLimitSettings& settings = rate.emplace();
      std::optional<int> burst;
      bool have_rate = false;
      fields_.ForEachField(node, [&](std::string_view key, YamlNodeId value) {
        if (key == kPerSecond) {
          // DecodeRate stands on the left of the || so that it runs even when a rate was read
          // before; the other way round, a later value would be neither read nor checked.
          have_rate = DecodeRate(value, settings.PerSecond) || have_rate;
        } else if (key == kBurst) {
          int value_burst = 0;
          fields_.DecodeBoundedInt(value, DottedKey(kRateLimit, kBurst), 1, kMaxRateBurst,
                                   value_burst);
          // The accepted range starts at 1, so zero means the value was not taken and the default
          // worked out below applies.
          if (value_burst > 0) burst = value_burst;
        }
      });
      // A burst alone makes no rate limit. The optional is reset so that no settings without a
      // rate remain, and the problem is placed at the mapping, in addition to the one DecodeRate
      // records for a bad value.
      if (!have_rate) {
        rate.reset();
        return fields_.AddKeyProblem(node, kRateLimit, want);
      }
      // Worked out after the walk, because the burst may be written before the rate. Without a
      // burst it is the rate rounded up: 2.5 a second gives 3, and 0.1 a second gives 1.
      settings.Burst =
          burst.value_or(static_cast<int>(std::max(1.0, std::ceil(settings.PerSecond))));
    });
  }

  // A number from kMinRatePerSecond to kMaxRatePerSecond. True when one was read.
  bool DecodeRate(YamlNodeId id, double& out) {
    // There is no null check here, unlike in the section methods: null is neither an integer nor a
    // float, so it ends in the problem below.
    bool read = false;
    fields_.WithNode(id, [&](YamlNodeId node) {
      if (doc_.kind(node) == YamlKind::kScalar && (doc_.scalar_kind(node) == ScalarKind::kInt ||
                                                   doc_.scalar_kind(node) == ScalarKind::kFloat)) {
        // strtod needs text that ends in a zero byte, which a string_view does not promise, hence
        // the copy.
        const std::string text(doc_.text(node));
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // The whole text must have been consumed. For "1_000" strtod stops at the underscore, and
        // without this test the value would pass as 1.
        if (end != nullptr && *end == '\0' && std::isfinite(value) && value >= kMinRatePerSecond &&
            value <= kMaxRatePerSecond) {
          out = value;
          read = true;
          // Leaves the lambda, so the problem after the block is recorded just for values that
          // failed a check.
          return;
        }
      }
      fields_.AddKeyProblem(node,
                            DottedKey(config_key::target::kRateLimit, config_key::rate::kPerSecond),
                            "a number from 1/86400 (one a day) to 100000");
    });
    return read;
  }

  void DecodeRetryWaits(YamlNodeId id,
                        std::optional<std::vector<std::chrono::milliseconds>>& waits) {
    fields_.WithNode(id, [&](YamlNodeId node) {
      if (fields_.IsNull(node)) return;
      // A node that is not a sequence counts as zero entries, so it gets the same message as an
      // empty list.
      const size_t count =
          doc_.kind(node) == YamlKind::kSequence ? doc_.children_count(node) : size_t{0};
      if (count == 0 || count > static_cast<size_t>(kMaxRetryWaits)) {
        return fields_.AddKeyProblem(node, config_key::target::kRetryWaits,
                                     "a sequence of 1 to 10 durations");
      }
      // Creates the full number of waits, all zero, and fills each in place. An entry that is
      // refused stays zero, but its problem makes the whole load fail, so the zero is not used.
      std::vector<std::chrono::milliseconds>& list = waits.emplace(count);
      const YamlNodeId* children = doc_.children_begin(node);
      constexpr std::string_view kWant = "a duration from 1s to 24h, such as 5m";
      for (size_t i = 0; i < count && !fields_.over_budget(); ++i) {
        // Null has to be refused by hand: passing over it would leave a wait of zero in the list,
        // below the permitted minimum.
        if (fields_.IsNull(children[i])) {
          fields_.AddKeyProblem(children[i], config_key::target::kRetryWaits, kWant);
          continue;
        }
        fields_.DecodeBoundedDuration(children[i], config_key::target::kRetryWaits,
                                      kMinTargetRetryWait, kMaxTargetRetryWait, kWant, list[i]);
      }
    });
  }

  void DecodeDelivery(YamlNodeId id, DeliveryOptions& options, std::optional<AddressGuard>& guard) {
    fields_.WithNode(id, [&](YamlNodeId node) {
      if (fields_.IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kMapping) {
        return fields_.AddKeyProblem(node, config_key::kDelivery, "a mapping");
      }
      // Both keys are collected first and combined after the walk, because the allowed networks
      // may be written before the switch that gives them a meaning.
      bool block_private = false;
      std::vector<IpNetwork> allowed;
      using namespace config_key::delivery;
      const auto name = [](std::string_view key) { return DottedKey(config_key::kDelivery, key); };
      fields_.ForEachField(node, [&](std::string_view key, YamlNodeId value) {
        if (key == kRetries) {
          fields_.DecodeChoice(value, name(kRetries),
                               {{"inline", RetryMode::kInline}, {"queue", RetryMode::kQueue}},
                               options.Retries);
        } else if (key == kWorkers) {
          fields_.DecodeBoundedInt(value, name(kWorkers), kMinDeliveryWorkers, kMaxDeliveryWorkers,
                                   options.Workers);
        } else if (key == kHeldDeliveries) {
          fields_.DecodeBoundedInt(value, name(kHeldDeliveries), kMinHeldDeliveries,
                                   kMaxHeldDeliveries, options.HeldDeliveries);
        } else if (key == kBlockPrivateNetworks) {
          fields_.DecodeBool(value, name(kBlockPrivateNetworks), block_private);
        } else if (key == kAllowNetworks) {
          DecodeNetworks(value, allowed);
        }
      });
      // allowNetworks alone blocks nothing, so it allows nothing either.
      if (block_private) guard.emplace(std::move(allowed));
    });
  }

  // A sequence of networks, each "address/prefix" or one address ("10.0.0.0/8", "fd00::/8",
  // "127.0.0.2").
  void DecodeNetworks(YamlNodeId id, std::vector<IpNetwork>& networks) {
    const std::string kKey = DottedKey(config_key::kDelivery, config_key::delivery::kAllowNetworks);
    fields_.WithNode(id, [&](YamlNodeId node) {
      if (fields_.IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kSequence) {
        return fields_.AddKeyProblem(node, kKey,
                                     "a sequence of networks such as [10.0.0.0/8, fd00::/8]");
      }
      const YamlNodeId* children = doc_.children_begin(node);
      const size_t count = doc_.children_count(node);
      // Clears what an earlier list left, so the networks allowed are those of this sequence
      // alone.
      networks.clear();
      for (size_t i = 0; i < count && !fields_.over_budget(); ++i) {
        fields_.WithNode(children[i], [&](YamlNodeId entry) {
          if (doc_.kind(entry) == YamlKind::kScalar) {
            if (std::optional<IpNetwork> network = IpNetwork::Parse(doc_.text(entry))) {
              networks.push_back(*network);
              return;
            }
          }
          // Reached for an entry that is not a scalar as well as for text that does not parse; the
          // loop then goes on, so several bad entries are reported in one run.
          fields_.AddKeyProblem(
              entry, kKey, "a network such as 10.0.0.0/8, fd00::/8 or 127.0.0.2, host bits zero");
        });
      }
    });
  }

  // A sequence of "host:port" texts: a host without "/", "@" or spaces, and a port 1-65535.
  void DecodeNodes(YamlNodeId id, std::vector<std::string>& nodes) {
    const std::string kKey = DottedKey(config_key::kRabbitMQ, config_key::rabbitmq::kNodes);
    constexpr std::string_view kWant = "a sequence of host:port";
    fields_.WithNode(id, [&](YamlNodeId node) {
      if (fields_.IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kSequence) return fields_.AddKeyProblem(node, kKey, kWant);
      const YamlNodeId* children = doc_.children_begin(node);
      const size_t count = doc_.children_count(node);
      nodes.clear();
      for (size_t i = 0; i < count && !fields_.over_budget(); ++i) {
        fields_.WithNode(children[i], [&](YamlNodeId entry) {
          if (doc_.kind(entry) == YamlKind::kScalar && IsHostPort(doc_.text(entry))) {
            // The text is stored as written; IsHostPort only checks it and changes nothing.
            nodes.emplace_back(doc_.text(entry));
            return;
          }
          fields_.AddKeyProblem(entry, kKey, "host:port");
        });
      }
    });
  }

  static bool IsHostPort(std::string_view text) {
    // Splits at the last colon, so a host may contain colons itself: "[::1]:5672" gives host
    // "[::1]" and port 5672.
    const size_t colon = text.rfind(':');
    // Refuses text without a colon, without a host (":5672") and without a port ("broker:").
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
    const std::string_view host = text.substr(0, colon);
    // These characters would not be part of a host name in a url; "user@broker:5672" is refused
    // for its "@".
    if (host.find_first_of("/@ \t?#") != std::string_view::npos) return false;
    int port = 0;
    const std::string_view digits = text.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Three different failures are caught here: ec covers text without digits and numbers too
    // large for an int, the end pointer covers trailing text as in "5672x", and the range covers
    // 0, -1 and 70000.
    return ec == std::errc() && end == digits.data() + digits.size() && port >= 1 && port <= 65535;
  }

  // One secret into `keys`, or a problem naming the key (never the secret).
  void AddSecret(YamlNodeId node, std::string_view key_path, std::string_view secret,
                 SigningKeys& keys) {
    // A secret that cannot be decoded adds a problem and no key. DecodeSigningSection counts on
    // this to tell a refused secret from a missing one.
    Result<std::string> key = DecodeSigningSecret(secret);
    if (!key.ok()) return fields_.AddValueProblem(node, key_path, key.error().text());
    keys.keys.push_back(std::move(key).value());
  }

  void DecodeSigning(YamlNodeId id, std::optional<SigningKeys>& signing) {
    // Any scalar inside may be a secret: problems show tags only.
    const bool outer = fields_.set_hide_values(true);
    // The section is a method of its own so that its early returns cannot skip the line that
    // restores the setting.
    DecodeSigningSection(id, signing);
    // Puts back the value found on entry rather than plain false, so a caller that was already
    // hiding values keeps doing so.
    fields_.set_hide_values(outer);
  }

  void DecodeSigningSection(YamlNodeId id, std::optional<SigningKeys>& signing) {
    using namespace config_key::signing;
    const auto path = [](std::string_view key) {
      return DottedKey(config_key::target::kSigning, key);
    };
    fields_.WithNode(id, [&](YamlNodeId node) {
      if (fields_.IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kMapping) return fields_.AddTypeProblem(node, kSigningType);
      SigningKeys& keys = signing.emplace();
      // Compared with the count later on, so that "is empty" and "no secret given" are added only
      // if nothing more exact was reported for this section.
      const size_t problems_before = fields_.problems().size();
      fields_.ForEachField(node, [&](std::string_view key, YamlNodeId value) {
        if (key == kSecret) {
          std::string secret;
          fields_.DecodeString(value, secret);
          AddSecret(value, path(kSecret), secret, keys);
        } else if (key == kSecrets) {
          std::vector<std::string> secrets;
          // The three keys may be used together: each adds to the same list of signing keys.
          // Problems with an entry of this list are placed at the list as a whole.
          DecodeEvents(value, secrets);
          for (const std::string& secret : secrets) {
            AddSecret(value, path(kSecrets), secret, keys);
          }
        } else if (key == kSecretEnv) {
          std::string name;
          fields_.DecodeString(value, name);
          // An empty name is not looked up at all and is reported as not set.
          const char* secrets = name.empty() ? nullptr : std::getenv(name.c_str());
          if (secrets == nullptr) {
            return fields_.AddValueProblem(
                value, path(kSecretEnv), "environment variable " + QuoteText(name) + " is not set");
          }
          std::string_view rest = secrets;
          const size_t keys_before = keys.keys.size();
          // Takes secrets separated by spaces. For "a  b" the first round adds "a" and leaves "
          // b"; the second skips two spaces and adds "b". Only the space character separates, so a
          // tab or a line break stays part of a secret.
          while (!rest.empty()) {
            const size_t start = rest.find_first_not_of(' ');
            // Nothing but spaces is left, as after a trailing space; without this the npos would
            // be passed to remove_prefix.
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            // find returns npos for the last secret, and the minimum turns that into the length of
            // the rest.
            const size_t end = std::min(rest.find(' '), rest.size());
            AddSecret(value, path(kSecretEnv), rest.substr(0, end), keys);
            rest.remove_prefix(end);
          }
          // No new key can also mean that the secrets were refused, which AddSecret has already
          // reported; the message is for a variable that holds nothing or just spaces.
          if (keys.keys.size() == keys_before && fields_.problems().size() == problems_before) {
            fields_.AddValueProblem(value, path(kSecretEnv),
                                    "environment variable " + QuoteText(name) + " is empty");
          }
        }
      });
      // Covers an empty mapping or an empty `secrets` list, which would otherwise yield a target
      // with signing configured but no key to sign with.
      if (keys.keys.empty() && fields_.problems().size() == problems_before) {
        fields_.AddValueProblem(node, config_key::target::kSigning, "no secret given");
      }
    });
  }

  void DecodeMetrics(YamlNodeId id, std::optional<MetricsSettings>& metrics) {
    fields_.WithNode(id, [&](YamlNodeId node) {
      if (fields_.IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kMapping) return fields_.AddTypeProblem(node, kMetricsType);
      fields_.ForEachField(node, [&](std::string_view key, YamlNodeId value) {
        if (key != config_key::metrics::kListen) return;
        std::string text;
        fields_.DecodeString(value, text);
        Result<ListenAddress> address = ParseListenAddress(text);
        if (!address.ok())
          return fields_.AddValueProblem(
              value, DottedKey(config_key::kMetrics, config_key::metrics::kListen),
              address.error().text());
        // The settings are created only once an address has parsed, so a metrics mapping without
        // `listen` leaves the optional as it was.
        metrics.emplace().Listen = std::move(address).value();
      });
    });
  }

  YamlFieldReader fields_;
  const YamlDocument& doc_;
  const bool read_secrets_;
  // Index of the target being decoded; DecodeTargets sets it and DecodeTarget reads it when it
  // meets an `ordered` key.
  size_t current_target_ = 0;
  // The value node of every `ordered` key, with its target's index.
  std::vector<std::pair<size_t, YamlNodeId>> ordered_keys_;
};

}  // namespace

// Returns nothing when the target may be ordered, otherwise the text of the problem. It adds up
// the longest time one job can be held, from the allowance for attempts, the retry waits and the
// rate limit, and compares that with the hold limit.
std::optional<std::string> OrderedHoldProblem(const Target& target,
                                              const RabbitMQSettings& rabbitmq) {
  // The hold limit matters here for quorum queues alone; with classic queues any retry waits, rate
  // limit or breaker pass.
  if (rabbitmq.QueueType != BrokerQueueType::kQuorum) return std::nullopt;
  if (target.Protection.Breaker) {
    return std::string(
        "a circuit breaker's cool-offs can hold an ordered job longer than the hold limit, and a "
        "quorum queue cannot take it back in its place: remove circuitBreaker or use classic "
        "queues");
  }
  // The longest the job can be in hand. One job of the endpoint is in hand at a time (its
  // ordered queue has one active consumer), so a rate limit makes each attempt wait at most one
  // token interval, less the time since the previous attempt: a whole interval before the
  // first attempt, and a retry wait shorter than the interval stretched to it.
  using std::chrono::microseconds;
  // The time between two tokens, rounded up so the hold is not underestimated: 3 a second gives
  // 333334 microseconds, and 0.5 a second gives 2000000. Without a rate limit it is zero and drops
  // out of the sums below.
  const microseconds token =
      target.Protection.Rate
          ? microseconds(static_cast<int64_t>(std::ceil(1e6 / target.Protection.Rate->PerSecond)))
          : microseconds(0);
  microseconds held = kAttemptAllowance + token;
  const auto add_wait = [&](std::chrono::milliseconds wait) {
    // A rate of 0.1 a second makes the token interval 10s. With retry waits of 5s and 30s the hold
    // is the allowance plus 10s for the first attempt, 10s for the stretched wait and 30s.
    held += std::max<microseconds>(wait, token);
  };
  // A target's own waits replace the default schedule entirely; the two are not combined.
  if (target.RetryWaits) {
    for (const auto wait : *target.RetryWaits) add_wait(wait);
  } else {
    for (const auto wait : kRetryWaits) add_wait(wait);
  }
  const std::chrono::milliseconds limit = rabbitmq.HoldLimit.value_or(kUnackedHoldLimit);
  if (held <= limit) return std::nullopt;
  // Whole seconds, the hold rounded up, so the two shown never look equal.
  const std::string held_text =
      std::to_string(std::chrono::ceil<std::chrono::seconds>(held).count());
  // A hold of 1500.2s against a limit of 1500s is shown as 1501s and 1500s; rounding both down
  // would print 1500s twice.
  const std::string limit_text =
      std::to_string(std::chrono::floor<std::chrono::seconds>(limit).count());
  // The message mentions the rate limit, and advises raising it, only for a target that has one.
  const bool rate = target.Protection.Rate.has_value();
  return std::string("the retry waits") + (rate ? ", the rate limit's waits for a token" : "") +
         " and a minute for the attempts (" + held_text + "s) must fit in the hold limit (" +
         limit_text + "s) on quorum queues, which cannot take an ordered job back in its place: " +
         (rate ? "raise rateLimit.perSecond, " : "") + "shorten retryWaits or use classic queues";
}

Result<Config> DecodeConfig(std::string_view yaml, bool read_secrets) {
  try {
    Result<ParsedYaml> parsed = ParseFirstYamlDocument(yaml);
    if (!parsed.ok()) return parsed.error();
    // Input with no document in it is an error, unlike a document without a root, which gives the
    // default Config below.
    if (!parsed->has_document) return Error::New("EOF");
    const YamlDocument& doc = parsed->document;
    Config config;
    if (!doc.has_root()) return config;

    // An input smaller than the floor gets 1048576 units of alias work; a larger one gets as many
    // units as it has bytes.
    const size_t alias_budget = std::max(kMinAliasExpansion, yaml.size());
    ConfigDecoder decoder(doc, alias_budget, read_secrets);
    decoder.DecodeConfig(doc.root(), config);
    // Once the budget is spent the target list may be cut short, so checking its ordered targets
    // could report misleading problems.
    if (!decoder.over_budget()) decoder.FinishOrdered(config);
    // Tested before the problems, because a walk that stopped early has an incomplete list of
    // them, and the expansion is the cause to report.
    if (decoder.over_budget()) {
      return Error::New("yaml: document expands too far through aliases (over " +
                        std::to_string(alias_budget) + " nodes and bytes)");
    }
    if (!decoder.problems().empty()) {
      std::string text = "yaml: unmarshal errors:";
      // Puts each problem on a line of its own, indented by two spaces, in the order they were
      // recorded; those from FinishOrdered therefore come last.
      for (const std::string& problem : decoder.problems()) {
        text += "\n  ";
        text += problem;
      }
      return Error::New(std::move(text));
    }
    return config;
  } catch (const std::bad_alloc&) {
    // The try block covers the parsing as well, so running out of memory at either stage reaches
    // the caller as an ordinary error, not as an exception.
    return Error::New("yaml: out of memory while decoding the document");
  }
}

}  // namespace whk
