/*
 * Finds mapping keys in a configuration text that the section tables do not list, and turns each
 * into a warning with its line, its path and, if one is close enough, a suggested key.
 * FindUnknownConfigKeys parses the first document, Search walks the mappings that the tables
 * describe, following aliases, and Warnings hands over the sorted texts. A text that does not
 * parse gives the parser's error, and one without a document or root gives no warnings.
 */
#include "config/unknown_keys.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "config/yaml_document.h"

namespace whk {
namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  // std::tolower is undefined for negative values other than EOF, which bytes of non-ASCII text
  // can be where char is signed, hence the inner cast.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Levenshtein distance (insertions, deletions and substitutions each cost 1).
size_t EditDistance(std::string_view a, std::string_view b) {
  // Keeps a single row of the distance table. Before step i, row[j] is the distance from the first
  // i - 1 characters of a to the first j of b; diagonal saves the old row[j - 1], which the step
  // has already overwritten. For example, "uri" and "url" give 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

struct Warning {
  int line;
  std::string text;
};

// Walks the mappings that the table describes, from the top of the document.
class UnknownKeyFinder {
 public:
  explicit UnknownKeyFinder(const YamlDocument& doc) : doc_(doc) {}

  void Search(YamlNodeId id, const ConfigSection& section, const std::string& path) {
    const YamlNodeId node = Resolve(id);
    if (doc_.kind(node) != YamlKind::kMapping) return;
    // A mapping shared through aliases is searched once per section, so its unknown keys are
    // reported once, under the first path that reached it. The section is part of the pair because
    // a key may be known in one section and unknown in another.
    if (!searched_.emplace(node, &section).second) return;
    const YamlNodeId* children = doc_.children_begin(node);
    const size_t count = doc_.children_count(node);
    for (size_t i = 0; i + 1 < count; i += 2) {
      const YamlNodeId key = Resolve(children[i]);
      if (doc_.kind(key) != YamlKind::kScalar) continue;
      const std::string_view name = doc_.text(key);
      const std::string key_path = path.empty() ? std::string(name) : DottedKey(path, name);
      const ConfigKey* known = section.Find(name);
      if (known == nullptr) {
        const std::optional<std::string_view> nearest = NearestKnownKey(name, section);
        // A key far from every known key of a secret section may be a secret pasted as a key.
        const bool shown = nearest || !section.may_hold_secrets;
        Report(key, shown ? key_path : DottedKey(path, "(not shown)"), nearest);
      } else if (known->section != nullptr) {
        SearchValue(children[i + 1], *known, key_path);
      }
    }
  }

  std::vector<std::string> Warnings() {
    // An alias can lead the walk to lines out of order, so warnings are sorted by line; stable
    // sorting keeps the walk's order within a line. The texts are then moved out, so call this
    // once, after Search.
    std::stable_sort(warnings_.begin(), warnings_.end(),
                     [](const Warning& a, const Warning& b) { return a.line < b.line; });
    std::vector<std::string> texts;
    texts.reserve(warnings_.size());
    for (Warning& warning : warnings_) texts.push_back(std::move(warning.text));
    return texts;
  }

 private:
  YamlNodeId Resolve(YamlNodeId id) const {
    return doc_.kind(id) == YamlKind::kAlias ? doc_.alias_target(id) : id;
  }

  void SearchValue(YamlNodeId id, const ConfigKey& known, const std::string& path) {
    if (!known.sequence) return Search(id, *known.section, path);
    const YamlNodeId list = Resolve(id);
    if (doc_.kind(list) != YamlKind::kSequence) return;
    const YamlNodeId* entries = doc_.children_begin(list);
    for (size_t i = 0; i < doc_.children_count(list); ++i) {
      Search(entries[i], *known.section, path + "[" + std::to_string(i) + "]");
    }
  }

  void Report(YamlNodeId key, const std::string& path, std::optional<std::string_view> nearest) {
    std::string text = "line " + std::to_string(doc_.line(key)) + ": " + path + ": unknown key";
    if (nearest) {
      text += " (did you mean ";
      text.append(*nearest);
      text += "?)";
    }
    warnings_.push_back({doc_.line(key), std::move(text)});
  }

  const YamlDocument& doc_;
  // Mappings already searched, each with the section it was searched as.
  std::set<std::pair<YamlNodeId, const ConfigSection*>> searched_;
  std::vector<Warning> warnings_;
};

}  // namespace

std::optional<std::string_view> NearestKnownKey(std::string_view unknown,
                                                const ConfigSection& section) {
  const std::string lower = Lower(unknown);
  for (const ConfigKey& known : section.keys) {
    if (Lower(known.name) == lower) return known.name;
  }
  // No key of the table is near a text this long; it is not compared further.
  constexpr size_t kLongestCompared = 64;
  if (unknown.size() > kLongestCompared) return std::nullopt;
  std::optional<std::string_view> nearest;
  size_t nearest_distance = 0;
  for (const ConfigKey& known : section.keys) {
    const size_t distance = EditDistance(lower, Lower(known.name));
    if (!nearest || distance < nearest_distance) {
      nearest = known.name;
      nearest_distance = distance;
    }
  }
  // Allows 2 edits for up to 8 characters, 3 for 9 to 11 and 4 from 12. A distance as large as the
  // key itself is also refused, so a one-letter key gets a suggestion only when it differs by case
  // alone.
  const size_t limit = std::max<size_t>(2, unknown.size() / 3);
  if (!nearest || nearest_distance > limit || nearest_distance >= unknown.size()) {
    return std::nullopt;
  }
  return nearest;
}

Result<std::vector<std::string>> FindUnknownConfigKeys(std::string_view yaml) {
  Result<ParsedYaml> parsed = ParseFirstYamlDocument(yaml);
  if (!parsed.ok()) return parsed.error();
  const YamlDocument& doc = parsed->document;
  if (!parsed->has_document || !doc.has_root()) return std::vector<std::string>();
  UnknownKeyFinder finder(doc);
  finder.Search(doc.root(), ConfigRootSection(), "");
  return finder.Warnings();
}

}  // namespace whk
