// YamlDocument: the first document of a YAML text as a compact, immutable node tree.
// Internal to the webhooks folder; the configuration decoder is its only user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace whk {

// How a scalar resolves under the YAML 1.2 core schema (or its explicit tag).
enum class ScalarKind { kNull, kBool, kInt, kFloat, kString, kOther };

// Resolves the text of a plain (unquoted, untagged) scalar by the core schema: null
// (empty, ~, null, Null, NULL), bool (true/True/TRUE, false/False/FALSE), int (decimal with
// optional sign, 0o octal, 0x hexadecimal), float (decimal or exponent forms, .inf with
// optional sign, .nan), otherwise string. The YAML 1.1 words yes/no/on/off are strings.
ScalarKind ResolvePlainScalar(std::string_view text);

// Node kinds. An alias node stands for an earlier, complete node of the same document.
enum class YamlKind : uint8_t { kScalar, kSequence, kMapping, kAlias };

using YamlNodeId = uint32_t;

// One document's nodes in one arena. Nodes never change after parsing; a document that
// uses aliases is a graph without cycles (an alias may only name a finished node).
class YamlDocument {
 public:
  // Null when the document has no content (a lone "---").
  YamlNodeId root() const { return root_; }
  bool has_root() const { return has_root_; }

  YamlKind kind(YamlNodeId id) const { return nodes_[id].kind; }
  // 1-based line where the node starts.
  int line(YamlNodeId id) const { return nodes_[id].line; }
  // Scalars: the value after YAML unquoting and folding.
  std::string_view text(YamlNodeId id) const;
  // Scalars: how the value resolves, from its explicit tag or, when written plain and
  // untagged, by the core schema. Quoted and block scalars are strings.
  ScalarKind scalar_kind(YamlNodeId id) const;
  // Short tag for messages: "!!str", "!!int", "!!seq", "!!map", an explicit tag as
  // written in its short form ("!!binary", "!local"), ...
  std::string short_tag(YamlNodeId id) const;
  // Sequences: the entries; mappings: key, value, key, value, ...
  const YamlNodeId* children_begin(YamlNodeId id) const;
  size_t children_count(YamlNodeId id) const { return nodes_[id].count; }
  // Aliases: the node they stand for (never an alias itself).
  YamlNodeId alias_target(YamlNodeId id) const { return nodes_[id].first; }

 private:
  friend class YamlDocumentBuilder;

  struct Node {
    YamlKind kind = YamlKind::kScalar;
    // Scalars: 0 plain untagged, 1 non-plain (quoted, block) or "!", 2 null event,
    // otherwise 3 + index into tags_ for an explicit tag.
    uint32_t tag = 0;
    int line = 0;
    // Scalars: offset into text_; collections: offset into children_; aliases: target.
    uint32_t first = 0;
    // Scalars: text length; collections: number of children.
    uint32_t count = 0;
  };

  std::vector<Node> nodes_;
  std::string text_;
  std::vector<YamlNodeId> children_;
  std::vector<std::string> tags_;
  YamlNodeId root_ = 0;
  bool has_root_ = false;
};

// Largest input ParseFirstYamlDocument accepts. A configuration file is a few kilobytes;
// the limit keeps the reader's time and memory bounded (about 3 s and 350 MB for the
// worst shapes measured at this size).
inline constexpr size_t kMaxYamlInputBytes = size_t{4} << 20;

// The result of parsing: the first document, or none when the text holds no document.
struct ParsedYaml {
  bool has_document = false;
  YamlDocument document;
};

// Parses the first document of `yaml`; later documents are not read. Syntax problems
// return "yaml: line N: <description>" (or "yaml: <description>" where no line is known).
// Never throws; bounded memory per input byte and bounded stack depth.
Result<ParsedYaml> ParseFirstYamlDocument(std::string_view yaml);

}  // namespace whk
