#include "config/yaml_document.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <istream>
#include <new>
#include <streambuf>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/json_string.h"

namespace whk {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Tag field values of YamlDocument nodes (see Node::tag).
constexpr uint32_t kTagPlain = 0;
constexpr uint32_t kTagNonPlain = 1;
constexpr uint32_t kTagNull = 2;
constexpr uint32_t kTagExplicitBase = 3;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <typename Pred>
bool AllOf(std::string_view text, Pred pred) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

bool IsCoreInt(std::string_view t) {
  if (t.size() > 2 && t[0] == '0' && t[1] == 'o') return AllOf(t.substr(2), IsOctal);
  if (t.size() > 2 && t[0] == '0' && t[1] == 'x') return AllOf(t.substr(2), IsHex);
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  return AllOf(t, IsDigit);
}

bool IsCoreFloat(std::string_view t) {
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return true;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  // ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  size_t i = 0;
  size_t int_digits = 0;
  while (i < t.size() && IsDigit(t[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && IsDigit(t[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && IsDigit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

// Reads a string_view through std::istream without copying it.
class ViewStreamBuf : public std::streambuf {
 public:
  explicit ViewStreamBuf(std::string_view text) {
    char* begin = const_cast<char*>(text.data());  // read-only get area
    setg(begin, begin, begin + text.size());
  }
};

// Thrown by the event handlers to stop the reader; never leaves this file.
struct StopReading {
  std::string error;  // empty when stopping on purpose without a problem
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string LinePrefix(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0) return "";
  return "line " + std::to_string(mark.line + 1) + ": ";
}

}  // namespace

ScalarKind ResolvePlainScalar(std::string_view t) {
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return ScalarKind::kNull;
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    return ScalarKind::kBool;
  }
  if (IsCoreInt(t)) return ScalarKind::kInt;
  if (IsCoreFloat(t)) return ScalarKind::kFloat;
  return ScalarKind::kString;
}

std::string_view YamlDocument::text(YamlNodeId id) const {
  const Node& node = nodes_[id];
  return std::string_view(text_).substr(node.first, node.count);
}

ScalarKind YamlDocument::scalar_kind(YamlNodeId id) const {
  const Node& node = nodes_[id];
  switch (node.tag) {
    case kTagPlain:
      return ResolvePlainScalar(text(id));
    case kTagNonPlain:
      return ScalarKind::kString;
    case kTagNull:
      return ScalarKind::kNull;
    default:
      break;
  }
  const std::string& tag = tags_[node.tag - kTagExplicitBase];
  if (tag.size() <= kCoreTagPrefix.size() ||
      tag.compare(0, kCoreTagPrefix.size(), kCoreTagPrefix)) {
    return ScalarKind::kOther;
  }
  const std::string_view name = std::string_view(tag).substr(kCoreTagPrefix.size());
  if (name == "str") return ScalarKind::kString;
  if (name == "int") return ScalarKind::kInt;
  if (name == "float") return ScalarKind::kFloat;
  if (name == "bool") return ScalarKind::kBool;
  if (name == "null") return ScalarKind::kNull;
  return ScalarKind::kOther;
}

std::string YamlDocument::short_tag(YamlNodeId id) const {
  const Node& node = nodes_[id];
  if (node.tag >= kTagExplicitBase) {
    const std::string& tag = tags_[node.tag - kTagExplicitBase];
    if (tag.size() > kCoreTagPrefix.size() &&
        tag.compare(0, kCoreTagPrefix.size(), kCoreTagPrefix) == 0) {
      return "!!" + tag.substr(kCoreTagPrefix.size());
    }
    return tag;
  }
  switch (node.kind) {
    case YamlKind::kSequence:
      return "!!seq";
    case YamlKind::kMapping:
      return "!!map";
    case YamlKind::kAlias:
      return short_tag(node.first);
    case YamlKind::kScalar:
      break;
  }
  switch (scalar_kind(id)) {
    case ScalarKind::kNull:
      return "!!null";
    case ScalarKind::kBool:
      return "!!bool";
    case ScalarKind::kInt:
      return "!!int";
    case ScalarKind::kFloat:
      return "!!float";
    case ScalarKind::kString:
    case ScalarKind::kOther:
      break;
  }
  return "!!str";
}

const YamlNodeId* YamlDocument::children_begin(YamlNodeId id) const {
  return children_.data() + nodes_[id].first;
}

// Builds a YamlDocument from the reader's events of one document. Open collections keep
// their children on one scratch stack; a finished collection moves its run of children
// into the document's flat child array, so the tree costs a few words per node.
class YamlDocumentBuilder final : public YAML::EventHandler {
 public:
  // `source` is the input as the reader's byte positions see it, or empty when those
  // positions cannot be mapped back to it.
  YamlDocumentBuilder(YamlDocument& doc, std::string_view source) : doc_(doc), source_(source) {}

  bool document_seen() const { return document_seen_; }

  void OnDocumentStart(const YAML::Mark&) override { document_seen_ = true; }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const YamlNodeId id = Add(YamlKind::kScalar, mark, kTagNull);
    SetText(id, "");
    Finish(id, anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto found = complete_anchors_.find(anchor);
    if (found == complete_anchors_.end()) {
      std::string name;
      if (const auto named = anchor_names_.find(anchor); named != anchor_names_.end()) {
        name = named->second;
      }
      throw StopReading{"yaml: " + LinePrefix(mark) + "alias *" + name +
                        " refers to a node that contains it"};
    }
    const YamlNodeId id = Add(YamlKind::kAlias, mark, kTagPlain);
    doc_.nodes_[id].first = found->second;
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (tag != "?") CheckQuoteClosed(mark);
    const YamlNodeId id = Add(YamlKind::kScalar, mark, TagIndex(tag));
    SetText(id, value);
    Finish(id, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(Add(YamlKind::kSequence, mark, TagIndex(tag)), anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(Add(YamlKind::kMapping, mark, TagIndex(tag)), anchor);
  }
  void OnMapEnd() override { Close(); }

  void OnAnchor(const YAML::Mark&, const std::string& anchor_name) override {
    pending_anchor_name_ = anchor_name;
  }

 private:
  struct OpenCollection {
    YamlNodeId id;
    YAML::anchor_t anchor;
    size_t scratch_start;
  };

  // The reader ends a quoted scalar that is still open at the end of the input silently,
  // taking the rest of the file as its text; a missing quote must not go unnoticed.
  void CheckQuoteClosed(const YAML::Mark& mark) {
    if (mark.pos < 0 || static_cast<size_t>(mark.pos) >= source_.size()) return;
    size_t start = static_cast<size_t>(mark.pos);
    // The node's position is that of its properties (anchor, tag) when it has some.
    while (start < source_.size() && (source_[start] == '&' || source_[start] == '!')) {
      while (start < source_.size() && !IsSpace(source_[start])) ++start;
      while (start < source_.size() && IsSpace(source_[start])) ++start;
    }
    if (start >= source_.size()) return;
    const char quote = source_[start];
    if (quote != '"' && quote != '\'') return;  // a block scalar or a tagged one
    for (size_t i = start + 1; i < source_.size(); ++i) {
      if (quote == '"' && source_[i] == '\\') {
        ++i;  // the escaped character
      } else if (source_[i] == quote) {
        if (quote == '"' || i + 1 == source_.size() || source_[i + 1] != '\'') return;
        ++i;  // '' stands for one quote in a single-quoted scalar
      }
    }
    throw StopReading{"yaml: " + LinePrefix(mark) + "quoted scalar is not closed"};
  }

  uint32_t TagIndex(const std::string& tag) {
    if (tag == "?" || tag.empty()) return kTagPlain;
    if (tag == "!") return kTagNonPlain;
    doc_.tags_.push_back(tag);
    return kTagExplicitBase + static_cast<uint32_t>(doc_.tags_.size() - 1);
  }

  YamlNodeId Add(YamlKind kind, const YAML::Mark& mark, uint32_t tag) {
    const auto id = static_cast<YamlNodeId>(doc_.nodes_.size());
    YamlDocument::Node node;
    node.kind = kind;
    node.tag = tag;
    node.line = mark.line + 1;
    doc_.nodes_.push_back(node);
    if (open_.empty()) {
      doc_.root_ = id;
      doc_.has_root_ = true;
    } else {
      scratch_.push_back(id);
    }
    return id;
  }

  void SetText(YamlNodeId id, std::string_view value) {
    doc_.nodes_[id].first = static_cast<uint32_t>(doc_.text_.size());
    doc_.nodes_[id].count = static_cast<uint32_t>(value.size());
    doc_.text_.append(value);
  }

  void Open(YamlNodeId id, YAML::anchor_t anchor) {
    NameAnchor(anchor);
    open_.push_back(OpenCollection{id, anchor, scratch_.size()});
  }

  void Close() {
    const OpenCollection done = open_.back();
    open_.pop_back();
    YamlDocument::Node& node = doc_.nodes_[done.id];
    node.first = static_cast<uint32_t>(doc_.children_.size());
    node.count = static_cast<uint32_t>(scratch_.size() - done.scratch_start);
    doc_.children_.insert(doc_.children_.end(), scratch_.begin() + done.scratch_start,
                          scratch_.end());
    scratch_.resize(done.scratch_start);
    Finish(done.id, done.anchor);
  }

  // Scalars are finished at once; collections when their end event arrives. Only then may
  // an alias name them, which keeps the node graph free of cycles.
  void Finish(YamlNodeId id, YAML::anchor_t anchor) {
    if (anchor == 0) return;
    NameAnchor(anchor);
    complete_anchors_[anchor] = id;
  }

  void NameAnchor(YAML::anchor_t anchor) {
    if (anchor == 0 || pending_anchor_name_.empty()) return;
    anchor_names_[anchor] = std::move(pending_anchor_name_);
    pending_anchor_name_.clear();
  }

  YamlDocument& doc_;
  const std::string_view source_;
  bool document_seen_ = false;
  std::vector<OpenCollection> open_;
  std::vector<YamlNodeId> scratch_;
  std::unordered_map<YAML::anchor_t, YamlNodeId> complete_anchors_;
  std::unordered_map<YAML::anchor_t, std::string> anchor_names_;
  std::string pending_anchor_name_;
};

namespace {

// Notes where the next document starts and stops the reader there.
class NextDocumentProbe final : public YAML::EventHandler {
 public:
  YAML::Mark start = YAML::Mark::null_mark();
  bool found = false;

  void OnDocumentStart(const YAML::Mark& mark) override {
    start = mark;
    found = true;
    throw StopReading{};
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// True for UTF-16 and UTF-32 input, which the reader converts before counting positions.
bool IsWideEncoding(std::string_view text) {
  return text.substr(0, 2) == "\xfe\xff" || text.substr(0, 2) == "\xff\xfe" ||
         text.substr(0, 4).find('\0') != std::string_view::npos;
}

// The input as the reader's byte positions count it: without a UTF-8 byte order mark.
// Empty when positions do not map to bytes of `text` (wide encodings; invalid UTF-8,
// which the reader replaces with longer sequences).
std::string_view PositionedSource(std::string_view text) {
  if (IsWideEncoding(text)) return {};
  if (text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) return {};
    i += length;
  }
  return text;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view WithoutCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// True when a document starting on 0-based line `line` was opened properly: by a "---"
// marker or a directive, or after the previous document was closed by a "..." line. The
// reader used here also starts a new document silently when content follows a complete
// top-level node ("- a\nb: 1", "'a' b"), which is not valid YAML. Lines are counted
// rather than byte offsets, which the reader shifts for a byte order mark or invalid
// UTF-8; UTF-16 and UTF-32 input is not checked.
bool StartsProperly(std::string_view text, int line) {
  if (IsWideEncoding(text) || line < 0) return true;
  size_t line_start = 0;
  for (int i = 0; i < line; ++i) {
    const size_t end = text.find('\n', line_start);
    if (end == std::string_view::npos) return true;  // not where the reader says
    line_start = end + 1;
  }
  const std::string_view first = text.substr(line_start, text.find('\n', line_start) - line_start);
  if (first.substr(0, 3) == "---" || first.substr(0, 1) == "%") return true;
  // Walk back over blank and comment lines to the last line with content.
  std::string_view before = text.substr(0, line_start);
  while (!before.empty()) {
    before.remove_suffix(1);  // the line end of the previous line
    const size_t previous_end = before.rfind('\n');
    const size_t start = previous_end == std::string_view::npos ? 0 : previous_end + 1;
    const std::string_view previous = WithoutCr(before.substr(start));
    before = before.substr(0, start);
    size_t first_char = 0;
    while (first_char < previous.size() && IsBlank(previous[first_char])) ++first_char;
    if (first_char == previous.size() || previous[first_char] == '#') continue;
    return previous.substr(0, 3) == "..." && (previous.size() == 3 || IsBlank(previous[3]));
  }
  return false;
}

std::string ReaderError(const YAML::Exception& e) {
  if (e.msg.empty()) return "yaml: unknown problem parsing YAML content";
  return "yaml: " + LinePrefix(e.mark) + e.msg;
}

}  // namespace

Result<ParsedYaml> ParseFirstYamlDocument(std::string_view yaml) {
  if (yaml.size() > kMaxYamlInputBytes) {
    return Error::New("yaml: input larger than " + std::to_string(kMaxYamlInputBytes) + " bytes");
  }
  ParsedYaml parsed;
  try {
    ViewStreamBuf buffer(yaml);
    std::istream in(&buffer);
    YAML::Parser parser(in);
    YamlDocumentBuilder builder(parsed.document, PositionedSource(yaml));
    parser.HandleNextDocument(builder);
    if (!builder.document_seen()) return parsed;  // no document at all
    parsed.has_document = true;

    // Only where the next document begins matters; its content is never read.
    NextDocumentProbe probe;
    try {
      parser.HandleNextDocument(probe);
    } catch (const StopReading&) {
    } catch (const YAML::Exception&) {
      // A problem inside a later document: not part of the first one.
    }
    if (probe.found && !StartsProperly(yaml, probe.start.line)) {
      return Error::New("yaml: " + LinePrefix(probe.start) +
                        "unexpected content after the document's top-level node");
    }
  } catch (const StopReading& stop) {
    return Error::New(stop.error);
  } catch (const YAML::DeepRecursion& e) {
    return Error::New("yaml: " + LinePrefix(e.mark) + "collections nested too deeply");
  } catch (const YAML::Exception& e) {
    return Error::New(ReaderError(e));
  } catch (const std::bad_alloc&) {
    return Error::New("yaml: out of memory while reading the document");
  } catch (...) {
    return Error::New("yaml: unknown problem parsing YAML content");
  }
  return parsed;
}

}  // namespace whk
