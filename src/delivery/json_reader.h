// JsonEvents / ReadJson: a streaming JSON reader with exact syntax-error texts, used to read
// stored job messages that may come from other producers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace whk {

// Receives the values of one JSON text in document order. Strings and keys arrive with their
// escapes resolved; an escaped UTF-16 surrogate that is not part of a pair arrives as U+FFFD,
// raw bytes arrive as they stand (they may be invalid UTF-8). Numbers arrive as their exact
// source text. The views are valid only during the call.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual void Null() = 0;
  virtual void Bool(bool value) = 0;
  virtual void Number(std::string_view text) = 0;
  virtual void String(std::string_view value) = 0;
  virtual void StartObject() = 0;
  virtual void Key(std::string_view key) = 0;
  virtual void EndObject() = 0;
  virtual void StartArray() = 0;
  virtual void EndArray() = 0;
};

// Reads `text`, which must be exactly one JSON value, optionally surrounded by space, tab, CR
// and LF. Returns none, or the first syntax error: "unexpected end of JSON input" when the
// text stops early, else "invalid character 'c' " and where it stands ("looking for beginning
// of value", "after object key", ...). On a syntax error the events already delivered must be
// discarded. No recursion: any nesting depth is read with memory proportional to the text.
[[nodiscard]] Error ReadJson(std::string_view text, JsonEvents& events);

// `text` with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view text);

}  // namespace whk
