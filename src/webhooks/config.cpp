/*
 * Turns YAML text into a Config, or into one error that lists the problems found. DecodeConfig
 * parses the first document, then a ConfigDecoder walks it from the root, with a method for each
 * section that writes straight into the field it was handed. Values are reached through WithNode,
 * which follows aliases and charges their cost to a budget, and problems go to a shared list so
 * that one run can report several. The free functions before the class turn scalar text into
 * numbers, durations and key identities. The budget flag has to be read before the problems, since
 * a walk that ran out of budget is incomplete.
 */
#include "webhooks/config.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/json_string.h"
#include "base/quote.h"
#include "jobqueue/retry_schedule.h"
#include "webhooks/yaml_document.h"

namespace whk {
namespace {

// Ties the two size limits together, so raising one without the other stops the build.
static_assert(kMaxConfigBytes == kMaxYamlInputBytes);

// Destination type names used in type problems.
constexpr std::string_view kConfigType = "Config";
constexpr std::string_view kRabbitMQType = "RabbitMQ";
constexpr std::string_view kTargetsType = "sequence of Target";
constexpr std::string_view kTargetType = "Target";
constexpr std::string_view kStringType = "string";
constexpr std::string_view kHeadersType = "map of string to string";
constexpr std::string_view kEventsType = "sequence of string";
constexpr std::string_view kIntType = "int64";
constexpr std::string_view kSigningType = "Signing";
constexpr std::string_view kMetricsType = "Metrics";

// Values shown in type problems are cut when they have this many bytes or more.
constexpr size_t kShownValueLimit = 11;
// A value of 10 bytes is shown whole. One of 11, such as abcdefghijk, becomes abcdefg... and so
// takes 10 bytes again.
constexpr size_t kShownValuePrefix = 7;

// Work that aliases may add beyond the document itself (nodes visited plus bytes copied):
// the larger of this floor and the input size. It keeps a small file from expanding into
// gigabytes through aliases of aliases.
constexpr size_t kMinAliasExpansion = size_t{1} << 20;

// Core-schema integer text (decimal with optional sign, 0o octal, 0x hexadecimal).
bool ParseInt(std::string_view text, int64_t& out) {
  // Decimal is the default, and a leading zero does not change it: 010 is ten. A prefix and a sign
  // exclude each other, so -0x10 takes the sign branch and then fails at the x.
  int base = 10;
  bool negative = false;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'x')) {
    base = text[1] == 'o' ? 8 : 16;
    text.remove_prefix(2);
  } else if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Refuses a second sign, and text that was nothing but a sign.
  if (text.empty() || text[0] == '+' || text[0] == '-') return false;
  // The digits are read unsigned and the sign applied afterwards, because the magnitude of
  // INT64_MIN, 2^63, does not fit in int64_t.
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // Both checks are needed: ec catches a missing digit or a magnitude beyond 64 bits, while end
  // catches trailing text, as in 12abc. `out` is written only on success, which lets callers pass
  // a field that already holds its default.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  constexpr uint64_t kMaxPositive = uint64_t{INT64_MAX};
  if (negative) {
    if (magnitude > kMaxPositive + 1) return false;
    // 2^63 cannot be negated as an int64_t, so that one magnitude is mapped by hand:
    // -9223372036854775808 is accepted, and -9223372036854775809 was refused just before.
    out = magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > kMaxPositive) return false;
    out = static_cast<int64_t>(magnitude);
  }
  return true;
}

// Core-schema float text, cut towards zero; false for .inf, .nan and values outside int64.
bool ParseFloatAsInt(std::string_view text, int64_t& out) {
  // Works on a copy because the text may need editing before std::from_chars takes it, which
  // accepts a leading minus but no plus. For example +.5 becomes .5, then 0.5, and the result is
  // 0.
  std::string number(text);
  if (!number.empty() && number[0] == '+') number.erase(0, 1);
  // The reader below wants a digit before the point: ".5" -> "0.5", "-.5" -> "-0.5".
  const size_t sign = !number.empty() && number[0] == '-' ? 1 : 0;
  if (number.size() > sign && number[sign] == '.') number.insert(sign, "0");
  double value = 0;
  const char* const end = number.data() + number.size();
  const auto [stop, ec] = std::from_chars(number.data(), end, value);
  // The whole text has to be consumed. That is what rejects the special values: -.inf has become
  // -0.inf by now, and reading stops before inf.
  if (ec != std::errc() || stop != end || !std::isfinite(value)) return false;
  // The int64 range is [-2^63, 2^63); both bounds are exact doubles.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return false;
  out = static_cast<int64_t>(value);  // truncates towards zero
  return true;
}

// Equal for keys that YAML treats as the same value: "a" and 'a', 1 and 0x1, ~ and null.
std::string KeyIdentity(const YamlDocument& doc, YamlNodeId key) {
  // The first letter keeps the kinds apart, so the string "1" gives s1 while the integer 1 gives
  // i1, and both can stand in one mapping. Integers are compared by value, but floats by tag and
  // text, so 1.0 and 1.00 count as different keys.
  const std::string_view text = doc.text(key);
  switch (doc.scalar_kind(key)) {
    case ScalarKind::kNull:
      return "n";
    case ScalarKind::kBool:
      return (text[0] == 't' || text[0] == 'T') ? "btrue" : "bfalse";
    case ScalarKind::kInt: {
      int64_t value = 0;
      // An integer outside int64 has no value to compare here, so it falls through to tag and
      // text.
      if (ParseInt(text, value)) return "i" + std::to_string(value);
      break;
    }
    case ScalarKind::kString:
      return "s" + std::string(text);
    case ScalarKind::kFloat:
    case ScalarKind::kOther:
      break;
  }
  return doc.short_tag(key) + " " + std::string(text);
}

// Walks the known shape of the configuration, collecting type problems in document order.
// Recursion follows the fixed shape (at most five levels), never the document's depth.
// "<number><unit>" repeated, units "h", "m", "s" and "ms"; none for anything else (an empty
// text, a bare number, a sign, an overflow).
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Parts are summed in the order they come and a unit may repeat: 1h30m is 3600000 + 1800000 =
  // 5400000 ms.
  int64_t total = 0;
  while (!text.empty()) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Nine digits at most keeps the arithmetic in range. The largest part, 999999999h, is about
    // 3.6e15 ms, and the running total is at most 2^50 when it is added, so the sum stays far
    // below the int64 limit and std::stoll cannot throw.
    if (digits == 0 || digits > 9) return std::nullopt;
    const int64_t number = std::stoll(std::string(text.substr(0, digits)));
    text.remove_prefix(digits);
    int64_t unit = 0;
    // "ms" has to be tried before "m". Otherwise 5ms would be read as five minutes, and the s left
    // over would fail for lack of digits.
    if (text.starts_with("ms")) {
      unit = 1;
      text.remove_prefix(2);
    } else if (text.starts_with("h")) {
      unit = 3600000;
      text.remove_prefix(1);
    } else if (text.starts_with("m")) {
      unit = 60000;
      text.remove_prefix(1);
    } else if (text.starts_with("s")) {
      unit = 1000;
      text.remove_prefix(1);
    } else {
      return std::nullopt;
    }
    total += number * unit;
    // Checked after each part, so that the bound used for the next addition holds however many
    // parts the text has.
    if (total > int64_t{1} << 50) return std::nullopt;
  }
  return std::chrono::milliseconds(total);
}

// Fills a Config in place. A field whose key is absent keeps the value it had, and for most fields
// a null does the same. After a problem the walk goes on with the next key, so the Config may be
// half filled and is fit for use only when problems() is empty and over_budget() is false.
class ConfigDecoder {
 public:
  ConfigDecoder(const YamlDocument& doc, size_t alias_budget, bool read_secrets)
      : doc_(doc), alias_budget_(alias_budget), read_secrets_(read_secrets) {}

  void DecodeConfig(YamlNodeId id, Config& config) {
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kMapping) return AddTypeProblem(node, kConfigType);
      // Sections are decoded in the order the document gives them, so no section may rely on
      // another having been read.
      ForEachField(node, [&](std::string_view key, YamlNodeId value) {
        if (key == "targets") {
          DecodeTargets(value, config.Targets);
        } else if (key == "rabbitmq") {
          DecodeRabbitMQ(value, config.RabbitMQ);
        } else if (key == "delivery") {
          // The delivery section feeds two parts of the Config: its options and the address guard.
          DecodeDelivery(value, config.Delivery, config.Guard);
        } else if (key == "metrics") {
          DecodeMetrics(value, config.Metrics);
        }
      });
    });
  }

  const std::vector<std::string>& problems() const { return problems_; }
  bool over_budget() const { return over_budget_; }

 private:
  // Calls `visit` with the node itself, or with the target when `id` is an alias, so the callbacks
  // never see an alias at their own level. Their children may still be aliases, which is why each
  // child is passed on to a method that calls WithNode again.
  template <typename F>
  void WithNode(YamlNodeId id, F&& visit) {
    // Once the budget is spent no further node is visited, which unwinds the whole walk quickly.
    if (over_budget_) return;
    if (doc_.kind(id) != YamlKind::kAlias) {
      Charge(1);
      visit(id);
      return;
    }
    // The depth stays raised while the target is visited, so everything beneath it is charged too.
    // An alias to the event list [ab, cd] costs 1 for the alias, then 1 + 2 for each entry, 7 in
    // all.
    ++alias_depth_;
    Charge(1);
    visit(doc_.alias_target(id));
    --alias_depth_;
  }

  // Counts work done on behalf of aliases against the budget.
  void Charge(size_t cost) {
    // Content reached without an alias is free, because its size is already bounded by the input.
    if (alias_depth_ == 0) return;
    expanded_ += cost;
    // Only sets a flag. The visit in progress runs on until the next WithNode call or loop test
    // looks at it.
    if (expanded_ > alias_budget_) over_budget_ = true;
  }

  // Does not follow aliases: for an alias node the answer is false. Inside a WithNode callback the
  // node is already resolved.
  bool IsNull(YamlNodeId node) const {
    return doc_.kind(node) == YamlKind::kScalar && doc_.scalar_kind(node) == ScalarKind::kNull;
  }

  // The node as problems show it: its tag, and for a scalar its value in backquotes, cut
  // after a prefix when long.
  // Inside a `signing` section only the tag shows: any scalar there may be a secret.
  void AppendShownValue(YamlNodeId node, std::string& problem) const {
    problem += doc_.short_tag(node);
    if (doc_.kind(node) == YamlKind::kScalar && !in_secrets_) {
      const std::string_view text = doc_.text(node);
      problem += " `";
      if (text.size() >= kShownValueLimit) {
        problem.append(text.substr(0, kShownValuePrefix));
        problem += "...";
      } else {
        problem.append(text);
      }
      problem += '`';
    }
  }

  // The problem is only recorded and the caller's field is left alone. Callers write `return
  // AddTypeProblem(...)` to leave their callback at once.
  void AddTypeProblem(YamlNodeId node, std::string_view type) {
    std::string problem = "line " + std::to_string(doc_.line(node)) + ": cannot unmarshal ";
    AppendShownValue(node, problem);
    problem += " into ";
    problem.append(type);
    problems_.push_back(std::move(problem));
  }

  // Calls on_pair(key node, value node) for each pair of mapping `node` in order, after
  // reporting and skipping a pair whose scalar key already occurred in the mapping.
  template <typename F>
  void ForEachPair(YamlNodeId node, F&& on_pair) {
    // Local to one mapping, so the same key may occur again in a nested or sibling mapping.
    std::unordered_map<std::string, int> seen;  // key identity -> line
    const YamlNodeId* children = doc_.children_begin(node);
    const size_t count = doc_.children_count(node);
    // Children alternate key, value, key, value, hence the step of two.
    for (size_t i = 0; i + 1 < count && !over_budget_; i += 2) {
      YamlNodeId key = children[i];
      // A key may itself be an alias. It is resolved here because the kind, the text and the
      // duplicate check all need the real node.
      if (doc_.kind(key) == YamlKind::kAlias) key = doc_.alias_target(key);
      Charge(1);
      if (doc_.kind(key) == YamlKind::kScalar) {
        Charge(doc_.text(key).size());
        // emplace keeps the first entry when the identity is already there, so `earlier` holds the
        // line of the first occurrence and a third copy is reported against that same line.
        const auto [earlier, inserted] = seen.emplace(KeyIdentity(doc_, key), doc_.line(key));
        if (!inserted) {
          problems_.push_back("line " + std::to_string(doc_.line(key)) + ": mapping key " +
                              QuoteText(doc_.text(key)) + " already defined at line " +
                              std::to_string(earlier->second));
          continue;
        }
      }
      // Keys that are not scalars arrive here without a duplicate check. ForEachField drops them,
      // while DecodeHeaders reports them.
      on_pair(key, children[i + 1]);
    }
  }

  // Fields of a record: keys match exactly, with case; other keys are ignored.
  template <typename F>
  void ForEachField(YamlNodeId node, F&& on_field) {
    ForEachPair(node, [&](YamlNodeId key, YamlNodeId value) {
      if (doc_.kind(key) == YamlKind::kScalar) on_field(doc_.text(key), value);
    });
  }

  // Text fields keep any scalar's text as written; null leaves them unchanged.
  void DecodeString(YamlNodeId id, std::string& out) {
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kScalar) return AddTypeProblem(node, kStringType);
      const std::string_view text = doc_.text(node);
      // Charged by length as well as by node, since one long string reached through many aliases
      // would be copied each time.
      Charge(text.size());
      out.assign(text);
    });
  }

  // Takes floats too, cut towards zero, so 200.9 is stored as 200. An integer beyond int64 is
  // reported as a type problem, and `out` then keeps its earlier value.
  void DecodeInt64(YamlNodeId id, int64_t& out) {
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      if (doc_.kind(node) == YamlKind::kScalar) {
        const std::string_view text = doc_.text(node);
        const ScalarKind kind = doc_.scalar_kind(node);
        if (kind == ScalarKind::kInt && ParseInt(text, out)) return;
        if (kind == ScalarKind::kFloat && ParseFloatAsInt(text, out)) return;
      }
      AddTypeProblem(node, kIntType);
    });
  }

  void DecodeTargets(YamlNodeId id, std::vector<Target>& targets) {
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kSequence) return AddTypeProblem(node, kTargetsType);
      const YamlNodeId* children = doc_.children_begin(node);
      const size_t count = doc_.children_count(node);
      // The sequence replaces what the vector held instead of adding to it.
      targets.clear();
      // The reservation is capped so that a very long sequence does not claim memory for all its
      // targets up front. Past 1024 the vector grows as usual.
      targets.reserve(std::min<size_t>(count, 1024));
      for (size_t i = 0; i < count && !over_budget_; ++i) {
        // The element is added before it is decoded, so a null entry still yields a target with
        // default values. The reference stays valid because decoding a target does not touch this
        // vector.
        DecodeTarget(children[i], targets.emplace_back());
      }
    });
  }

  void DecodeTarget(YamlNodeId id, Target& target) {
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kMapping) return AddTypeProblem(node, kTargetType);
      ForEachField(node, [&](std::string_view key, YamlNodeId value) {
        if (key == "endpoint") {
          DecodeString(value, target.Endpoint);
        } else if (key == "headers") {
          DecodeHeaders(value, target.Headers);
        } else if (key == "expectCode") {
          DecodeInt64(value, target.ExpectCode);
        } else if (key == "events") {
          // When secrets are not to be read, a signing key matches no branch and is passed over:
          // nothing in it is checked, and the environment is not consulted.
          DecodeEvents(value, target.Events);
        } else if (key == "signing" && read_secrets_) {
          DecodeSigning(value, target.Signing);
        } else if (key == "circuitBreaker") {
          DecodeCircuitBreaker(value, target.Protection.Breaker);
        } else if (key == "rateLimit") {
          DecodeRateLimit(value, target.Protection.Rate);
        } else if (key == "maxInFlight") {
          DecodeBoundedInt(value, "maxInFlight", 1, kMaxInFlightLimit,
                           target.Protection.MaxInFlight);
        } else if (key == "honorRetryAfter") {
          DecodeBool(value, "honorRetryAfter", target.HonorRetryAfter);
        } else if (key == "retryWaits") {
          DecodeRetryWaits(value, target.RetryWaits);
        }
      });
    });
  }

  void DecodeHeaders(YamlNodeId id, std::optional<HeaderMap>& headers) {
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kMapping) return AddTypeProblem(node, kHeadersType);
      // An empty mapping still sets the optional, so a caller can tell "headers: {}" from headers
      // that are absent or null.
      HeaderMap& map = headers.emplace();
      ForEachPair(node, [&](YamlNodeId key, YamlNodeId value) {
        if (doc_.kind(key) != YamlKind::kScalar) return AddTypeProblem(key, kStringType);
        std::string name;
        DecodeString(key, name);
        // The map entry is made before its value is decoded, so a header whose value is null is
        // kept, with no text assigned to it.
        DecodeString(value, map[std::move(name)]);
      });
    });
  }

  // Also used for the signing.secrets list. Like DecodeTargets it adds the element first, so a
  // null entry becomes an empty string and the positions of the others do not shift.
  void DecodeEvents(YamlNodeId id, std::vector<std::string>& events) {
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kSequence) return AddTypeProblem(node, kEventsType);
      const YamlNodeId* children = doc_.children_begin(node);
      const size_t count = doc_.children_count(node);
      events.clear();
      for (size_t i = 0; i < count && !over_budget_; ++i) {
        DecodeString(children[i], events.emplace_back());
      }
    });
  }

  void DecodeRabbitMQ(YamlNodeId id, RabbitMQSettings& settings) {
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kMapping) return AddTypeProblem(node, kRabbitMQType);
      ForEachField(node, [&](std::string_view key, YamlNodeId value) {
        if (key == "user") {
          DecodeString(value, settings.User);
        } else if (key == "pass") {
          DecodeString(value, settings.Pass);
        } else if (key == "url") {
          DecodeString(value, settings.URL);
        } else if (key == "publisher") {
          // The dotted path is used only in the problem text. Matching was done on the bare key
          // above.
          DecodeChoice(value, "rabbitmq.publisher",
                       {{"per-job", PublisherMode::kPerJob}, {"shared", PublisherMode::kShared}},
                       settings.Publisher);
        } else if (key == "nodes") {
          DecodeNodes(value, settings.Nodes);
        } else if (key == "deadLetters") {
          DecodeBool(value, "rabbitmq.deadLetters", settings.DeadLetters);
        } else if (key == "queueType") {
          DecodeChoice(
              value, "rabbitmq.queueType",
              {{"classic", BrokerQueueType::kClassic}, {"quorum", BrokerQueueType::kQuorum}},
              settings.QueueType);
        } else if (key == "holdLimit") {
          // From 1s, so an accepted value is never zero.
          std::chrono::milliseconds limit{0};
          DecodeBoundedDuration(value, "rabbitmq.holdLimit", kMinHoldLimit, kUnackedHoldLimit,
                                "a duration from 1s to 25m, such as 10m", limit);
          if (limit.count() > 0) settings.HoldLimit = limit;
        }
      });
    });
  }

  // An integer from `low` to `high`.
  void DecodeBoundedInt(YamlNodeId id, std::string_view key, int64_t low, int64_t high, int& out) {
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      int64_t value = 0;
      if (doc_.kind(node) == YamlKind::kScalar && doc_.scalar_kind(node) == ScalarKind::kInt &&
          ParseInt(doc_.text(node), value) && value >= low && value <= high) {
        out = static_cast<int>(value);
        return;
      }
      AddKeyProblem(node, key,
                    "an integer from " + std::to_string(low) + " to " + std::to_string(high));
    });
  }

  // A duration (units h, m, s, ms) from `low` to `high`; `want` describes them.
  void DecodeBoundedDuration(YamlNodeId id, std::string_view key, std::chrono::milliseconds low,
                             std::chrono::milliseconds high, std::string_view want,
                             std::chrono::milliseconds& out) {
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      if (doc_.kind(node) == YamlKind::kScalar) {
        const std::optional<std::chrono::milliseconds> value = ParseDuration(doc_.text(node));
        if (value && *value >= low && *value <= high) {
          out = *value;
          return;
        }
      }
      AddKeyProblem(node, key, want);
    });
  }

  void DecodeCircuitBreaker(YamlNodeId id, std::optional<CircuitBreakerSettings>& breaker) {
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kMapping) {
        return AddKeyProblem(node, "circuitBreaker", "a mapping with failures and coolOff");
      }
      // Set before the fields are read, so an empty mapping turns the breaker on with the defaults
      // of CircuitBreakerSettings.
      CircuitBreakerSettings& settings = breaker.emplace();
      ForEachField(node, [&](std::string_view key, YamlNodeId value) {
        if (key == "failures") {
          DecodeBoundedInt(value, "circuitBreaker.failures", 1, kMaxBreakerFailures,
                           settings.Failures);
        } else if (key == "coolOff") {
          DecodeBoundedDuration(value, "circuitBreaker.coolOff", kMinBreakerCoolOff,
                                kMaxBreakerCoolOff, "a duration from 1s to 24h, such as 1m",
                                settings.CoolOff);
        }
      });
    });
  }

  void DecodeRateLimit(YamlNodeId id, std::optional<RateLimitSettings>& rate) {
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kMapping) {
        return AddKeyProblem(node, "rateLimit", "a mapping with perSecond and burst");
      }
      RateLimitSettings& settings = rate.emplace();
      // The burst is held back until the mapping has been walked, because its default depends on
      // perSecond and the two keys may come in either order.
      std::optional<int> burst;
      bool have_rate = false;
      ForEachField(node, [&](std::string_view key, YamlNodeId value) {
        if (key == "perSecond") {
          // DecodeRate stands to the left of || so that it runs whatever have_rate already says.
          have_rate = DecodeRate(value, settings.PerSecond) || have_rate;
        } else if (key == "burst") {
          int value_burst = 0;
          DecodeBoundedInt(value, "rateLimit.burst", 1, kMaxRateBurst, value_burst);
          // Zero marks a burst that was null or refused. The lower bound is 1, so a valid burst
          // cannot be zero.
          if (value_burst > 0) burst = value_burst;
        }
      });
      // perSecond is required. Without it the optional is cleared again, which ends the life of
      // the object `settings` refers to, so the method has to return here.
      if (!have_rate) {
        rate.reset();
        return AddKeyProblem(node, "rateLimit", "a mapping with perSecond and burst");
      }
      // The default burst is one second's worth, rounded up and at least 1: 2.5 per second gives
      // 3, and 0.5 gives 1.
      settings.Burst =
          burst.value_or(static_cast<int>(std::max(1.0, std::ceil(settings.PerSecond))));
    });
  }

  // A number from kMinRatePerSecond to kMaxRatePerSecond. True when one was read.
  bool DecodeRate(YamlNodeId id, double& out) {
    bool read = false;
    WithNode(id, [&](YamlNodeId node) {
      if (doc_.kind(node) == YamlKind::kScalar && (doc_.scalar_kind(node) == ScalarKind::kInt ||
                                                   doc_.scalar_kind(node) == ScalarKind::kFloat)) {
        // std::strtod needs text that ends in a zero byte, which a string_view does not promise,
        // hence the copy.
        const std::string text(doc_.text(node));
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // Requiring `end` to be at the final zero byte rejects trailing text. It also rejects
        // .inf, where nothing is converted and `end` stays on the point.
        if (end != nullptr && *end == '\0' && std::isfinite(value) && value >= kMinRatePerSecond &&
            value <= kMaxRatePerSecond) {
          out = value;
          read = true;
          return;
        }
      }
      AddKeyProblem(node, "rateLimit.perSecond", "a number from 1/86400 (one a day) to 100000");
    });
    return read;
  }

  void DecodeRetryWaits(YamlNodeId id,
                        std::optional<std::vector<std::chrono::milliseconds>>& waits) {
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      // Anything but a sequence counts as zero entries, so the one test below covers a wrong kind,
      // an empty list and a list that is too long.
      const size_t count =
          doc_.kind(node) == YamlKind::kSequence ? doc_.children_count(node) : size_t{0};
      if (count == 0 || count > static_cast<size_t>(kMaxRetryWaits)) {
        return AddKeyProblem(node, "retryWaits", "a sequence of 1 to 10 durations");
      }
      // Created at full length with zero durations, so entry i goes to slot i. A refused entry
      // leaves its slot at zero, but the recorded problem makes the whole load fail.
      std::vector<std::chrono::milliseconds>& list = waits.emplace(count);
      const YamlNodeId* children = doc_.children_begin(node);
      constexpr std::string_view kWant = "a duration from 1s to 24h, such as 5m";
      for (size_t i = 0; i < count && !over_budget_; ++i) {
        if (IsNull(children[i])) {
          AddKeyProblem(children[i], "retryWaits", kWant);
          continue;
        }
        DecodeBoundedDuration(children[i], "retryWaits", kMinTargetRetryWait, kMaxTargetRetryWait,
                              kWant, list[i]);
      }
    });
  }

  // Writes the options as it goes, but builds the guard last.
  void DecodeDelivery(YamlNodeId id, DeliveryOptions& options, std::optional<AddressGuard>& guard) {
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kMapping) {
        return AddKeyProblem(node, "delivery", "a mapping");
      }
      // Both are collected first because allowNetworks may come before or after
      // blockPrivateNetworks. A bad network is therefore reported even when blocking turns out to
      // be off.
      bool block_private = false;
      std::vector<IpNetwork> allowed;
      ForEachField(node, [&](std::string_view key, YamlNodeId value) {
        if (key == "retries") {
          DecodeChoice(value, "delivery.retries",
                       {{"inline", RetryMode::kInline}, {"queue", RetryMode::kQueue}},
                       options.Retries);
        } else if (key == "workers") {
          DecodeBoundedInt(value, "delivery.workers", kMinDeliveryWorkers, kMaxDeliveryWorkers,
                           options.Workers);
        } else if (key == "blockPrivateNetworks") {
          DecodeBool(value, "delivery.blockPrivateNetworks", block_private);
        } else if (key == "allowNetworks") {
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
    constexpr std::string_view kKey = "delivery.allowNetworks";
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kSequence) {
        return AddKeyProblem(node, kKey, "a sequence of networks such as [10.0.0.0/8, fd00::/8]");
      }
      const YamlNodeId* children = doc_.children_begin(node);
      const size_t count = doc_.children_count(node);
      networks.clear();
      for (size_t i = 0; i < count && !over_budget_; ++i) {
        // WithNode is called for each entry so that a single network may be an alias. Only
        // networks that parse are appended, so the list has no placeholders.
        WithNode(children[i], [&](YamlNodeId entry) {
          if (doc_.kind(entry) == YamlKind::kScalar) {
            if (std::optional<IpNetwork> network = IpNetwork::Parse(doc_.text(entry))) {
              networks.push_back(*network);
              return;
            }
          }
          AddKeyProblem(entry, kKey,
                        "a network such as 10.0.0.0/8, fd00::/8 or 127.0.0.2, host bits zero");
        });
      }
    });
  }

  // A problem that names the key: "line N: invalid value <tag> `value` for <key>: want
  // <want>" (the value cut as in type problems; collections show their tag only).
  void AddKeyProblem(YamlNodeId node, std::string_view key, std::string_view want) {
    std::string problem = "line " + std::to_string(doc_.line(node)) + ": invalid value ";
    AppendShownValue(node, problem);
    problem += " for ";
    problem.append(key);
    problem += ": want ";
    problem.append(want);
    problems_.push_back(std::move(problem));
  }

  void DecodeBool(YamlNodeId id, std::string_view key, bool& out) {
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      if (doc_.kind(node) == YamlKind::kScalar && doc_.scalar_kind(node) == ScalarKind::kBool) {
        const char first = doc_.text(node)[0];
        // The parser has already classed the scalar as a boolean, so its first letter settles
        // which one it is.
        out = first == 't' || first == 'T';
        return;
      }
      AddKeyProblem(node, key, "true or false");
    });
  }

  // One of a few plain words, compared exactly.
  template <typename T>
  void DecodeChoice(YamlNodeId id, std::string_view key,
                    std::initializer_list<std::pair<std::string_view, T>> choices, T& out) {
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      if (doc_.kind(node) == YamlKind::kScalar) {
        for (const auto& [word, value] : choices) {
          if (doc_.text(node) == word) {
            out = value;
            return;
          }
        }
      }
      // The expected words are built from the same list that was matched, so the message cannot
      // drift from what is accepted: "per-job or shared".
      std::string want;
      for (const auto& [word, value] : choices) {
        if (!want.empty()) want += " or ";
        want.append(word);
      }
      AddKeyProblem(node, key, want);
    });
  }

  // A sequence of "host:port" texts: a host without "/", "@" or spaces, and a port 1-65535.
  void DecodeNodes(YamlNodeId id, std::vector<std::string>& nodes) {
    constexpr std::string_view kKey = "rabbitmq.nodes";
    constexpr std::string_view kWant = "a sequence of host:port";
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kSequence) return AddKeyProblem(node, kKey, kWant);
      const YamlNodeId* children = doc_.children_begin(node);
      const size_t count = doc_.children_count(node);
      nodes.clear();
      for (size_t i = 0; i < count && !over_budget_; ++i) {
        // There is no null test for entries, so a null is reported like other text without a port.
        WithNode(children[i], [&](YamlNodeId entry) {
          if (doc_.kind(entry) == YamlKind::kScalar && IsHostPort(doc_.text(entry))) {
            nodes.emplace_back(doc_.text(entry));
            return;
          }
          AddKeyProblem(entry, kKey, "host:port");
        });
      }
    });
  }

  static bool IsHostPort(std::string_view text) {
    // Splits at the last colon, so a bracketed IPv6 host works: [::1]:5672 gives the host [::1]
    // and the port 5672. An empty host or an empty port is refused.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
    const std::string_view host = text.substr(0, colon);
    if (host.find_first_of("/@ \t?#") != std::string_view::npos) return false;
    int port = 0;
    const std::string_view digits = text.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The number has to fill the rest of the text. Reading into a signed int lets -1 parse, and
    // the range test then refuses it, as it does 0 and 70000.
    return ec == std::errc() && end == digits.data() + digits.size() && port >= 1 && port <= 65535;
  }

  // For values that are well formed as YAML but fail a later check. Unlike AddKeyProblem it does
  // not show the value.
  void AddValueProblem(YamlNodeId node, std::string_view key_path, std::string_view reason) {
    problems_.push_back("line " + std::to_string(doc_.line(node)) + ": " + std::string(key_path) +
                        ": " + std::string(reason));
  }

  // One secret into `keys`, or a problem naming the key (never the secret).
  void AddSecret(YamlNodeId node, std::string_view key_path, std::string_view secret,
                 SigningKeys& keys) {
    Result<std::string> key = DecodeSigningSecret(secret);
    if (!key.ok()) return AddValueProblem(node, key_path, key.error().text());
    keys.keys.push_back(std::move(key).value());
  }

  // The flag is raised before the section's own node is looked at, so a section that is one plain
  // scalar is reported by its tag without its text. The previous state is put back afterwards,
  // because later targets should show their values again.
  void DecodeSigning(YamlNodeId id, std::optional<SigningKeys>& signing) {
    const bool outer = in_secrets_;
    in_secrets_ = true;
    DecodeSigningSection(id, signing);
    in_secrets_ = outer;
  }

  void DecodeSigningSection(YamlNodeId id, std::optional<SigningKeys>& signing) {
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kMapping) return AddTypeProblem(node, kSigningType);
      SigningKeys& keys = signing.emplace();
      // Remembered so that the checks for an empty result below stay quiet when the section has
      // already reported a more exact problem.
      const size_t problems_before = problems_.size();
      ForEachField(node, [&](std::string_view key, YamlNodeId value) {
        // The three sources add up: secret, secrets and secretEnv may stand together, and their
        // keys are appended in document order.
        if (key == "secret") {
          std::string secret;
          DecodeString(value, secret);
          AddSecret(value, "signing.secret", secret, keys);
        } else if (key == "secrets") {
          std::vector<std::string> secrets;
          DecodeEvents(value, secrets);
          for (const std::string& secret : secrets) {
            // The list has been copied to plain strings by now, so a bad entry is reported at the
            // line of the sequence, not its own.
            AddSecret(value, "signing.secrets", secret, keys);
          }
        } else if (key == "secretEnv") {
          std::string name;
          DecodeString(value, name);
          // An empty name skips the lookup and is then reported as not set.
          const char* secrets = name.empty() ? nullptr : std::getenv(name.c_str());
          if (secrets == nullptr) {
            return AddValueProblem(value, "signing.secretEnv",
                                   "environment variable " + QuoteText(name) + " is not set");
          }
          std::string_view rest = secrets;
          const size_t keys_before = keys.keys.size();
          // The variable may hold several secrets separated by spaces. For " a  b " the loop skips
          // the first space, adds a, skips two, adds b, and stops when only spaces are left.
          while (!rest.empty()) {
            const size_t start = rest.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            // find gives npos when no space follows, and the minimum turns that into the rest of
            // the text.
            const size_t end = std::min(rest.find(' '), rest.size());
            AddSecret(value, "signing.secretEnv", rest.substr(0, end), keys);
            rest.remove_prefix(end);
          }
          // Reached without a key or a problem when the variable is set but holds nothing but
          // spaces, or nothing at all.
          if (keys.keys.size() == keys_before && problems_.size() == problems_before) {
            AddValueProblem(value, "signing.secretEnv",
                            "environment variable " + QuoteText(name) + " is empty");
          }
        }
      });
      // A section that yields no key is an error, so "signing: {}" does not pass for a target
      // without signing. A null section does, as it returned earlier.
      if (keys.keys.empty() && problems_.size() == problems_before) {
        AddValueProblem(node, "signing", "no secret given");
      }
    });
  }

  void DecodeMetrics(YamlNodeId id, std::optional<MetricsSettings>& metrics) {
    WithNode(id, [&](YamlNodeId node) {
      if (IsNull(node)) return;
      if (doc_.kind(node) != YamlKind::kMapping) return AddTypeProblem(node, kMetricsType);
      ForEachField(node, [&](std::string_view key, YamlNodeId value) {
        // The optional is set only by a valid listen address, so a metrics mapping without that
        // key leaves it as it was.
        if (key != "listen") return;
        std::string text;
        DecodeString(value, text);
        Result<ListenAddress> address = ParseListenAddress(text);
        if (!address.ok()) return AddValueProblem(value, "metrics.listen", address.error().text());
        metrics.emplace().Listen = std::move(address).value();
      });
    });
  }

  // Held by reference: the document must outlive the decoder. In DecodeConfig both are locals and
  // the parsed document is declared first.
  const YamlDocument& doc_;
  const size_t alias_budget_;
  const bool read_secrets_;
  // How many aliases lie between the root and the current node. Charge counts only while this is
  // above zero.
  size_t alias_depth_ = 0;
  size_t expanded_ = 0;
  // Never cleared once set. The rest of the walk is skipped and the result must be thrown away.
  bool over_budget_ = false;
  bool in_secrets_ = false;  // decoding a `signing` section: values are never shown
  // In the order found. DecodeSigningSection also compares its size before and after, so entries
  // must only ever be appended.
  std::vector<std::string> problems_;
};

}  // namespace

// Returns either a complete Config or an error; a single problem is enough to refuse the document.
// With read_secrets false the signing sections are neither checked nor stored, so success then
// says nothing about them.
Result<Config> DecodeConfig(std::string_view yaml, bool read_secrets) {
  // Running out of memory while parsing or decoding becomes an ordinary error value. Other
  // exceptions still reach the caller.
  try {
    Result<ParsedYaml> parsed = ParseFirstYamlDocument(yaml);
    if (!parsed.ok()) return parsed.error();
    // Input that holds no document at all is an error, whereas a document without content gives
    // the default Config a few lines below.
    if (!parsed->has_document) return Error::New("EOF");
    const YamlDocument& doc = parsed->document;
    Config config;
    if (!doc.has_root()) return config;

    const size_t alias_budget = std::max(kMinAliasExpansion, yaml.size());
    ConfigDecoder decoder(doc, alias_budget, read_secrets);
    decoder.DecodeConfig(doc.root(), config);
    // Comes before the problems because the walk stopped partway: the list may lack entries, and
    // an empty list would not mean the document is valid.
    if (decoder.over_budget()) {
      return Error::New("yaml: document expands too far through aliases (over " +
                        std::to_string(alias_budget) + " nodes and bytes)");
    }
    if (!decoder.problems().empty()) {
      // One line per problem, indented by two spaces under the heading, in the order they were
      // recorded.
      std::string text = "yaml: unmarshal errors:";
      for (const std::string& problem : decoder.problems()) {
        text += "\n  ";
        text += problem;
      }
      return Error::New(std::move(text));
    }
    return config;
  } catch (const std::bad_alloc&) {
    return Error::New("yaml: out of memory while decoding the document");
  }
}

}  // namespace whk
