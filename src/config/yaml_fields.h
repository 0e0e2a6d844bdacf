// YamlFieldReader: reads the fields of a parsed YAML document into typed values for a decoder
// that knows its document's shape, and collects the problems it finds in document order.
// Internal to the webhooks folder (the configuration decoder uses it).
//
// What it guarantees:
//  - every problem starts with "line N: " (N the 1-based line of the node concerned) and its
//    text is fixed by the function that adds it (see each below);
//  - aliases are followed, and the work done on their behalf (nodes visited plus bytes read)
//    is counted against a budget; once over it, nothing more is read and over_budget() says
//    so, so a small document cannot expand without bound;
//  - a null value (empty, ~, null) leaves the destination unchanged and is no problem;
//  - with values hidden (set_hide_values), problems show a node's tag only, never its text.
// Never throws on its own (only std::bad_alloc from the containers).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/yaml_document.h"

namespace whk {

// The type name that type problems give for text fields ("... into string").
inline constexpr std::string_view kStringTypeName = "string";

// Core-schema integer text (decimal with optional sign, 0o octal, 0x hexadecimal) into
// `out`; false when the text is not one or the value falls outside int64.
bool ParseYamlInt(std::string_view text, int64_t& out);

// Core-schema float text, cut towards zero; false for .inf, .nan and values outside int64.
bool ParseYamlFloatAsInt(std::string_view text, int64_t& out);

// "<number><unit>" repeated, units "h", "m", "s" and "ms" ("1m30s", "90s", "1500ms"); none
// for anything else (an empty text, a bare number, a sign, an overflow).
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

class YamlFieldReader {
 public:
  using KeysSeen = std::unordered_map<std::string, int>;

  // `alias_budget`: the work aliases may add (nodes visited plus bytes read).
  YamlFieldReader(const YamlDocument& doc, size_t alias_budget)
      : doc_(doc), alias_budget_(alias_budget) {}

  const YamlDocument& doc() const { return doc_; }
  const std::vector<std::string>& problems() const { return problems_; }
  bool over_budget() const { return over_budget_; }

  // Hides values in problems from now on (true) or shows them again; returns the setting
  // before the call, so that a nested section can restore it.
  bool set_hide_values(bool hide) { return std::exchange(hide_values_, hide); }

  // Calls visit(node) with `id`, or with the node an alias stands for, unless over budget.
  template <typename F>
  void WithNode(YamlNodeId id, F&& visit) {
    if (over_budget_) return;
    if (doc_.kind(id) != YamlKind::kAlias) {
      Charge(1);
      visit(id);
      return;
    }
    ++alias_depth_;
    Charge(1);
    visit(doc_.alias_target(id));
    --alias_depth_;
  }

  // Counts work done on behalf of aliases against the budget.
  void Charge(size_t cost) {
    if (alias_depth_ == 0) return;
    expanded_ += cost;
    if (expanded_ > alias_budget_) over_budget_ = true;
  }

  bool IsNull(YamlNodeId node) const {
    return doc_.kind(node) == YamlKind::kScalar && doc_.scalar_kind(node) == ScalarKind::kNull;
  }

  // "line N: cannot unmarshal <tag> `value` into <type>".
  void AddTypeProblem(YamlNodeId node, std::string_view type);
  // "line N: invalid value <tag> `value` for <key>: want <want>".
  void AddKeyProblem(YamlNodeId node, std::string_view key, std::string_view want);
  // "line N: <key path>: <reason>".
  void AddValueProblem(YamlNodeId node, std::string_view key_path, std::string_view reason);

  // Calls on_pair(key node, value node) for each pair of mapping `node` in order, after
  // reporting ("line N: mapping key \"key\" already defined at line M") and skipping a pair
  // whose scalar key already occurred in the mapping. Keys that YAML treats as the same
  // value ("a" and 'a', 1 and 0x1, ~ and null) count as repeated.
  template <typename F>
  void ForEachPair(YamlNodeId node, F&& on_pair) {
    const YamlNodeId* children = doc_.children_begin(node);
    const size_t count = doc_.children_count(node);
    KeysSeen seen;  // key identity -> line of its first occurrence
    for (size_t i = 0; i + 1 < count && !over_budget_; i += 2) {
      YamlNodeId key = children[i];
      if (doc_.kind(key) == YamlKind::kAlias) key = doc_.alias_target(key);
      Charge(1);
      if (doc_.kind(key) == YamlKind::kScalar && !FirstOccurrence(key, seen)) continue;
      on_pair(key, children[i + 1]);
    }
  }

  // Fields of a record: on_field(key text, value node) for each pair with a scalar key; the
  // caller matches the key exactly, with case, and ignores keys it does not know.
  template <typename F>
  void ForEachField(YamlNodeId node, F&& on_field) {
    ForEachPair(node, [&](YamlNodeId key, YamlNodeId value) {
      if (doc_.kind(key) == YamlKind::kScalar) on_field(doc_.text(key), value);
    });
  }

  // Any scalar's text as written; otherwise a type problem naming "string".
  void DecodeString(YamlNodeId id, std::string& out);
  // An integer, or a float cut towards zero; otherwise a type problem naming "int64".
  void DecodeInt64(YamlNodeId id, int64_t& out);
  // true or false (core schema); otherwise a key problem wanting "true or false".
  void DecodeBool(YamlNodeId id, std::string_view key, bool& out);
  // An integer from `low` to `high`; otherwise a key problem wanting
  // "an integer from <low> to <high>".
  void DecodeBoundedInt(YamlNodeId id, std::string_view key, int64_t low, int64_t high, int& out);
  // A duration (units h, m, s, ms) from `low` to `high`; otherwise a key problem wanting
  // `want`, which describes them.
  void DecodeBoundedDuration(YamlNodeId id, std::string_view key, std::chrono::milliseconds low,
                             std::chrono::milliseconds high, std::string_view want,
                             std::chrono::milliseconds& out);

  // One of a few plain words, compared exactly; otherwise a key problem wanting
  // "<word> or <word>...".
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
      std::string want;
      for (const auto& [word, value] : choices) {
        if (!want.empty()) want += " or ";
        want.append(word);
      }
      AddKeyProblem(node, key, want);
    });
  }

 private:
  // True the first time a key occurs in one mapping; otherwise reports the repetition.
  bool FirstOccurrence(YamlNodeId key, KeysSeen& seen);
  // The node as problems show it: its tag, and for a scalar its value in backquotes, cut
  // after a prefix when long (only the tag while values are hidden).
  void AppendShownValue(YamlNodeId node, std::string& problem) const;

  const YamlDocument& doc_;
  const size_t alias_budget_;
  size_t alias_depth_ = 0;
  size_t expanded_ = 0;
  bool over_budget_ = false;
  bool hide_values_ = false;
  std::vector<std::string> problems_;
};

}  // namespace whk
