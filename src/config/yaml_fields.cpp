/*
 * Converts nodes of a parsed YAML document into strings, integers, booleans and durations, and
 * gathers readable problems instead of stopping at the first. The decoders share one pattern:
 * WithNode supplies the node, a null leaves the caller's value alone, and a node of the wrong kind
 * or range adds a "line N: ..." entry to `problems_`, again without touching that value. A default
 * set beforehand therefore survives both. The free parsing functions work on text alone and write
 * their output only on success, which the decoders rely on.
 */
#include "config/yaml_fields.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/quote.h"

namespace whk {
namespace {

// Destination type names used in type problems.
constexpr std::string_view kIntType = "int64";

// Values shown in problems are cut when they have this many bytes or more.
constexpr size_t kShownValueLimit = 11;
// A value of 10 bytes is shown whole; one of 14, such as `circuitbreaker`, becomes `circuit...`.
constexpr size_t kShownValuePrefix = 7;

// Equal for keys that YAML treats as the same value: "a" and 'a', 1 and 0x1, ~ and null.
// `tag` followed by `text`, appended rather than prepended: GCC 12 at -O3 reports a
// prepending concatenation as a possible overlapping copy (-Wrestrict) where there is none.
std::string Tagged(char tag, std::string_view text) {
  std::string tagged(1, tag);
  tagged.append(text);
  return tagged;
}

// The leading letter keeps kinds apart: 16 and 0x10 both give "i16", while the quoted '16' gives
// "s16". The key must be a scalar, since text() reads a node's position and count as a run of
// text.
std::string KeyIdentity(const YamlDocument& doc, YamlNodeId key) {
  const std::string_view text = doc.text(key);
  switch (doc.scalar_kind(key)) {
    case ScalarKind::kNull:
      return "n";
    case ScalarKind::kBool:
      return (text[0] == 't' || text[0] == 'T') ? "btrue" : "bfalse";
    case ScalarKind::kInt: {
      int64_t value = 0;
      // An integer outside int64 has no common form, so it falls through and is identified by its
      // tag and spelling.
      if (ParseYamlInt(text, value)) return Tagged('i', std::to_string(value));
      break;
    }
    case ScalarKind::kString:
      return Tagged('s', text);
    case ScalarKind::kFloat:
    case ScalarKind::kOther:
      break;
  }
  // Floats are compared as written: 1.0 and 1.00 count as different keys.
  return doc.short_tag(key) + " " + std::string(text);
}

}  // namespace

// Reads the digits as an unsigned magnitude and applies the sign afterwards. A sign and a base
// prefix do not combine: "-0x1F" is read as decimal, stops at the x and is refused. A leading zero
// alone does not mean octal, so "010" is 10.
bool ParseYamlInt(std::string_view text, int64_t& out) {
  int base = 10;
  bool negative = false;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'x')) {
    base = text[1] == 'o' ? 8 : 16;
    text.remove_prefix(2);
  } else if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Refuses a lone sign and a second one, as in "+-5" or "0x-5".
  if (text.empty() || text[0] == '+' || text[0] == '-') return false;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  constexpr uint64_t kMaxPositive = uint64_t{INT64_MAX};
  if (negative) {
    if (magnitude > kMaxPositive + 1) return false;
    // A magnitude of 2^63 is valid only as INT64_MIN, which is set directly because negating it as
    // an int64 would overflow.
    out = magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > kMaxPositive) return false;
    out = static_cast<int64_t>(magnitude);
  }
  return true;
}

bool ParseYamlFloatAsInt(std::string_view text, int64_t& out) {
  std::string number(text);
  // from_chars does not accept a leading plus.
  if (!number.empty() && number[0] == '+') number.erase(0, 1);
  // The reader below wants a digit before the point: ".5" -> "0.5", "-.5" -> "-0.5".
  const size_t sign = !number.empty() && number[0] == '-' ? 1 : 0;
  if (number.size() > sign && number[sign] == '.') {
    // Built by appending (see Tagged): an insert at the front trips GCC 12's -Wrestrict at -O3.
    std::string with_zero(number, 0, sign);
    with_zero += '0';
    // Copies from position `sign` to the end, so "-.5" is joined from "-", "0" and ".5".
    with_zero.append(number, sign);
    number.swap(with_zero);
  }
  double value = 0;
  const char* const end = number.data() + number.size();
  const auto [stop, ec] = std::from_chars(number.data(), end, value);
  // ".inf" has become "0.inf" by now, so reading stops before the end and it is refused here, as
  // ".nan" is.
  if (ec != std::errc() || stop != end || !std::isfinite(value)) return false;
  // The int64 range is [-2^63, 2^63); both bounds are exact doubles.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return false;
  // The range check must come first, since casting a double outside int64 is undefined. "2.9"
  // gives 2 and "-.5" gives 0.
  out = static_cast<int64_t>(value);  // truncates towards zero
  return true;
}

// Sums groups of digits and a unit: "1h30m" is 3600000 + 1800000 = 5400000 ms. Units may repeat or
// come in any order, but a bare "5", a sign, a space or a fraction gives nullopt.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t total = 0;
  while (!text.empty()) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Nine digits keep stoll in range and the product with the hour unit near 3.6e15, well within
    // int64.
    if (digits == 0 || digits > 9) return std::nullopt;
    const int64_t number = std::stoll(std::string(text.substr(0, digits)));
    text.remove_prefix(digits);
    int64_t unit = 0;
    // "ms" must be tried before "m", or "5ms" would be taken as 5 minutes followed by a stray "s".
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
    // Checked after each group, so the sum entering the next addition is at most 2^50 and cannot
    // overflow.
    if (total > int64_t{1} << 50) return std::nullopt;
  }
  return std::chrono::milliseconds(total);
}

void YamlFieldReader::AppendShownValue(YamlNodeId node, std::string& problem) const {
  problem += doc_.short_tag(node);
  // Collections, and scalars while `hide_values_` is set, are shown by tag alone.
  if (doc_.kind(node) == YamlKind::kScalar && !hide_values_) {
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

void YamlFieldReader::AddTypeProblem(YamlNodeId node, std::string_view type) {
  std::string problem = "line " + std::to_string(doc_.line(node)) + ": cannot unmarshal ";
  AppendShownValue(node, problem);
  problem += " into ";
  problem.append(type);
  problems_.push_back(std::move(problem));
}

void YamlFieldReader::AddKeyProblem(YamlNodeId node, std::string_view key, std::string_view want) {
  std::string problem = "line " + std::to_string(doc_.line(node)) + ": invalid value ";
  AppendShownValue(node, problem);
  problem += " for ";
  problem.append(key);
  problem += ": want ";
  problem.append(want);
  problems_.push_back(std::move(problem));
}

void YamlFieldReader::AddValueProblem(YamlNodeId node, std::string_view key_path,
                                      std::string_view reason) {
  problems_.push_back("line " + std::to_string(doc_.line(node)) + ": " + std::string(key_path) +
                      ": " + std::string(reason));
}

// Equality is that of KeyIdentity, so 1 and 0x1 clash. emplace keeps the first entry, so a third
// occurrence also points to the first line. `seen` must cover a single mapping, or equal keys of
// separate mappings would be reported.
bool YamlFieldReader::FirstOccurrence(YamlNodeId key, KeysSeen& seen) {
  Charge(doc_.text(key).size());
  const auto [earlier, inserted] = seen.emplace(KeyIdentity(doc_, key), doc_.line(key));
  if (inserted) return true;
  problems_.push_back("line " + std::to_string(doc_.line(key)) + ": mapping key " +
                      QuoteText(doc_.text(key)) + " already defined at line " +
                      std::to_string(earlier->second));
  return false;
}

void YamlFieldReader::DecodeString(YamlNodeId id, std::string& out) {
  WithNode(id, [&](YamlNodeId node) {
    if (IsNull(node)) return;
    if (doc_.kind(node) != YamlKind::kScalar) return AddTypeProblem(node, kStringTypeName);
    const std::string_view text = doc_.text(node);
    Charge(text.size());
    out.assign(text);
  });
}

// Accepts floats too, cut towards zero, but not a quoted '5', which is a string. A number outside
// int64 ends as a type problem.
void YamlFieldReader::DecodeInt64(YamlNodeId id, int64_t& out) {
  WithNode(id, [&](YamlNodeId node) {
    if (IsNull(node)) return;
    if (doc_.kind(node) == YamlKind::kScalar) {
      const std::string_view text = doc_.text(node);
      const ScalarKind kind = doc_.scalar_kind(node);
      if (kind == ScalarKind::kInt && ParseYamlInt(text, out)) return;
      if (kind == ScalarKind::kFloat && ParseYamlFloatAsInt(text, out)) return;
    }
    AddTypeProblem(node, kIntType);
  });
}

void YamlFieldReader::DecodeBool(YamlNodeId id, std::string_view key, bool& out) {
  WithNode(id, [&](YamlNodeId node) {
    if (IsNull(node)) return;
    if (doc_.kind(node) == YamlKind::kScalar && doc_.scalar_kind(node) == ScalarKind::kBool) {
      const char first = doc_.text(node)[0];
      out = first == 't' || first == 'T';
      return;
    }
    AddKeyProblem(node, key, "true or false");
  });
}

// Both bounds are inclusive and must fit in int for the cast to hold. Unlike DecodeInt64, this
// refuses floats, even 2.0.
void YamlFieldReader::DecodeBoundedInt(YamlNodeId id, std::string_view key, int64_t low,
                                       int64_t high, int& out) {
  WithNode(id, [&](YamlNodeId node) {
    if (IsNull(node)) return;
    int64_t value = 0;
    if (doc_.kind(node) == YamlKind::kScalar && doc_.scalar_kind(node) == ScalarKind::kInt &&
        ParseYamlInt(doc_.text(node), value) && value >= low && value <= high) {
      out = static_cast<int>(value);
      return;
    }
    AddKeyProblem(node, key,
                  "an integer from " + std::to_string(low) + " to " + std::to_string(high));
  });
}

void YamlFieldReader::DecodeBoundedDuration(YamlNodeId id, std::string_view key,
                                            std::chrono::milliseconds low,
                                            std::chrono::milliseconds high, std::string_view want,
                                            std::chrono::milliseconds& out) {
  WithNode(id, [&](YamlNodeId node) {
    if (IsNull(node)) return;
    if (doc_.kind(node) == YamlKind::kScalar) {
      // The scalar's kind is not checked, so quoted and plain durations read alike.
      const std::optional<std::chrono::milliseconds> value = ParseDuration(doc_.text(node));
      if (value && *value >= low && *value <= high) {
        out = *value;
        return;
      }
    }
    AddKeyProblem(node, key, want);
  });
}

}  // namespace whk
