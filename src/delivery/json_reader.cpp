#include "delivery/json_reader.h"

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <cstdio>

#include "base/json_string.h"

// RapidJSON does the tokenizing (iteratively, so hostile nesting cannot exhaust the call
// stack). Three things it does differently from the grammar this reader accepts are
// settled before or after it runs:
//  - it rejects escaped UTF-16 surrogates that are not paired; we accept them as U+FFFD;
//  - it rejects some valid numbers as "too big" (1e999, 400-digit integers); numbers are
//    only checked for syntax here and handed over as source text;
//  - its error codes are coarser than the texts we report, and it treats a NUL byte as the
//    end of input.
// So ReadJson works on a copy in which, at the same offsets, every complete number becomes
// "0" padded with spaces and every unpaired surrogate escape becomes \ufffd. Offsets in the
// copy equal offsets in the original, which supplies number texts and error characters.

namespace whk {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A RapidJSON input stream over a byte range. Peek() gives '\0' at the end, as RapidJSON
// expects. With no StreamTraits entry for this type, RapidJSON reads through a reference to this
// object, so Tell() during a handler call is the live position.
class InputBytes {
 public:
  using Ch = char;

  InputBytes(const char* data, size_t size) : begin_(data), current_(data), end_(data + size) {}

  Ch Peek() const { return current_ < end_ ? *current_ : '\0'; }
  Ch Take() { return current_ < end_ ? *current_++ : '\0'; }
  size_t Tell() const { return static_cast<size_t>(current_ - begin_); }

  // Write side of the stream concept; never used by a non-in-situ parse.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  const char* begin_;
  const char* current_;
  const char* end_;
};

struct NumberExtent {
  size_t length = 0;      // bytes that belong to the number
  bool complete = false;  // false when the text stops inside the number's grammar
};

// Scans -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? from text[start], consuming exactly
// what RapidJSON consumes, so an incomplete number fails there at the same offset.
NumberExtent ScanNumber(std::string_view text, size_t start) {
  size_t i = start;
  const auto at = [&](size_t k) { return k < text.size() ? text[k] : '\0'; };
  if (at(i) == '-') ++i;
  if (at(i) == '0') {
    ++i;
  } else if (at(i) >= '1' && at(i) <= '9') {
    while (IsDigit(at(i))) ++i;
  } else {
    return {i - start, false};
  }
  if (at(i) == '.') {
    ++i;
    if (!IsDigit(at(i))) return {i - start, false};
    while (IsDigit(at(i))) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    if (!IsDigit(at(i))) return {i - start, false};
    while (IsDigit(at(i))) ++i;
  }
  return {i - start, true};
}

unsigned HexValue(std::string_view hex4) {
  unsigned value = 0;
  for (char c : hex4) {
    value <<= 4;
    if (IsDigit(c)) {
      value |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<unsigned>(c - 'a' + 10);
    } else {
      value |= static_cast<unsigned>(c - 'A' + 10);
    }
  }
  return value;
}

// The code point of a complete \uXXXX escape at text[i] (text[i] is the backslash), or -1.
long EscapedCodePoint(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  const std::string_view hex = text.substr(i + 2, 4);
  for (char c : hex) {
    if (!IsHexDigit(c)) return -1;
  }
  return static_cast<long>(HexValue(hex));
}

// The copy RapidJSON reads (see the comment at the top). Tracking string boundaries is exact
// up to the first syntax error; the scan stops where RapidJSON is bound to fail (inside an
// incomplete number or escape), and anything it changes lies before that point or after an
// error RapidJSON meets first, so the reported error is the one in the original text.
std::string PrepareForReader(std::string_view text) {
  std::string copy(text);
  size_t i = 0;
  bool in_string = false;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        ++i;
      } else if (c == '-' || IsDigit(c)) {
        const NumberExtent number = ScanNumber(text, i);
        // RapidJSON fails where an incomplete number stops; what follows must stay as is.
        if (!number.complete) break;
        copy[i] = '0';
        for (size_t k = 1; k < number.length; ++k) copy[i + k] = ' ';
        i += number.length;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
    } else if (c != '\\') {
      ++i;
    } else if (i + 1 < text.size() && text[i + 1] != 'u') {
      i += 2;  // a bad escape character ends the reading there, before anything changed
    } else {
      const long code = EscapedCodePoint(text, i);
      if (code < 0) break;  // RapidJSON fails inside this escape
      if (code >= 0xD800 && code <= 0xDBFF) {
        const long low = EscapedCodePoint(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
          continue;
        }
      }
      if (code >= 0xD800 && code <= 0xDFFF) copy.replace(i + 2, 4, "fffd");
      i += 6;
    }
  }
  return copy;
}

// Forwards RapidJSON's SAX calls, taking number texts from the original text.
class Forwarder {
 public:
  Forwarder(JsonEvents& events, std::string_view original, const InputBytes& input)
      : events_(events), original_(original), input_(input) {}

  bool Null() { return events_.Null(), true; }
  bool Bool(bool value) { return events_.Bool(value), true; }
  // With kParseNumbersAsStringsFlag every number arrives through RawNumber.
  bool Int(int) { return true; }
  bool Uint(unsigned) { return true; }
  bool Int64(int64_t) { return true; }
  bool Uint64(uint64_t) { return true; }
  bool Double(double) { return true; }
  bool RawNumber(const char*, rapidjson::SizeType length, bool) {
    const size_t start = input_.Tell() - length;
    events_.Number(original_.substr(start, ScanNumber(original_, start).length));
    return true;
  }
  bool String(const char* value, rapidjson::SizeType length, bool) {
    return events_.String(std::string_view(value, length)), true;
  }
  bool StartObject() { return events_.StartObject(), true; }
  bool Key(const char* key, rapidjson::SizeType length, bool) {
    return events_.Key(std::string_view(key, length)), true;
  }
  bool EndObject(rapidjson::SizeType) { return events_.EndObject(), true; }
  bool StartArray() { return events_.StartArray(), true; }
  bool EndArray(rapidjson::SizeType) { return events_.EndArray(), true; }

 private:
  JsonEvents& events_;
  std::string_view original_;
  const InputBytes& input_;
};

// Non-ASCII code points shown escaped rather than as themselves in an error text: controls,
// invisible spaces and format characters, private use and non-characters.
bool IsShownEscaped(uint32_t cp) {
  static constexpr struct {
    uint32_t first, last;
  } kRanges[] = {
      {0x80, 0xA0},     {0xAD, 0xAD},       {0x600, 0x605},      {0x61C, 0x61C},   {0x6DD, 0x6DD},
      {0x70F, 0x70F},   {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F}, {0x2028, 0x202F},
      {0x205F, 0x206F}, {0x3000, 0x3000},   {0xE000, 0xF8FF},    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
      {0xFFFE, 0xFFFF}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  for (const auto& range : kRanges) {
    if (cp >= range.first && cp <= range.last) return true;
  }
  return false;
}

// The character at text[i] in single quotes, readable in a log line: printable ASCII as
// itself ('\'' and '\\' escaped), controls as C-style escapes, a valid UTF-8 character as
// itself (or \uXXXX when invisible), any other byte as \xNN.
std::string QuoteCharacter(std::string_view text, size_t i) {
  char buffer[16];
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    switch (c) {
      case '\'':
        return R"('\'')";
      case '\\':
        return R"('\\')";
      case '\a':
        return R"('\a')";
      case '\b':
        return R"('\b')";
      case '\f':
        return R"('\f')";
      case '\n':
        return R"('\n')";
      case '\r':
        return R"('\r')";
      case '\t':
        return R"('\t')";
      case '\v':
        return R"('\v')";
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
    std::snprintf(buffer, sizeof buffer, "'\\x%02x'", c);
    return buffer;
  }
  const size_t length = Utf8SequenceLength(text, i);
  if (length == 0) {
    std::snprintf(buffer, sizeof buffer, "'\\x%02x'", c);
    return buffer;
  }
  uint32_t cp = c & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < length; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  if (!IsShownEscaped(cp)) {
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict inside
    // `"'" + std::string`.
    std::string quoted = "'";
    quoted += text.substr(i, length);
    quoted += '\'';
    return quoted;
  }
  std::snprintf(buffer, sizeof buffer, cp <= 0xFFFF ? "'\\u%04x'" : "'\\U%08x'", cp);
  return buffer;
}

Error UnexpectedEnd() { return Error::New("unexpected end of JSON input"); }

Error InvalidCharacter(std::string_view text, size_t i, std::string_view where) {
  if (i >= text.size()) return UnexpectedEnd();
  std::string message = "invalid character ";
  message += QuoteCharacter(text, i);
  message += ' ';
  message += where;
  return Error::New(std::move(message));
}

// RapidJSON reports "invalid value" for a bad first character of a value, a broken literal
// and a minus sign without digits; the text before the offset tells them apart.
Error DescribeInvalidValue(std::string_view text, size_t offset) {
  static constexpr std::string_view kLiterals[] = {"true", "false", "null"};
  for (std::string_view literal : kLiterals) {
    for (size_t k = literal.size() - 1; k >= 1; --k) {
      if (offset >= k && text.substr(offset - k, k) == literal.substr(0, k)) {
        std::string where = "in literal ";
        where += literal;
        where += " (expecting '";
        where += literal[k];
        where += "')";
        return InvalidCharacter(text, offset, where);
      }
    }
  }
  if (offset > 0 && text[offset - 1] == '-')
    return InvalidCharacter(text, offset, "in numeric literal");
  return InvalidCharacter(text, offset, "looking for beginning of value");
}

Error DescribeSyntaxError(std::string_view text, rapidjson::ParseErrorCode code, size_t offset) {
  if (offset >= text.size()) return UnexpectedEnd();
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
      return InvalidCharacter(text, offset, "looking for beginning of value");
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return InvalidCharacter(text, offset, "after top-level value");
    case rapidjson::kParseErrorValueInvalid:
      return DescribeInvalidValue(text, offset);
    case rapidjson::kParseErrorObjectMissName:
      return InvalidCharacter(text, offset, "looking for beginning of object key string");
    case rapidjson::kParseErrorObjectMissColon:
      return InvalidCharacter(text, offset, "after object key");
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return InvalidCharacter(text, offset, "after object key:value pair");
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return InvalidCharacter(text, offset, "after array element");
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: {
      // The offset is the backslash; report the first character that is not a hex digit.
      size_t i = offset + 2;
      while (i < offset + 6 && i < text.size() && IsHexDigit(text[i])) ++i;
      return InvalidCharacter(text, i, "in \\u hexadecimal character escape");
    }
    case rapidjson::kParseErrorStringEscapeInvalid:
      // Either a bad character after a backslash (the offset is the backslash) or a raw
      // control character (the offset is that character).
      if (text[offset] == '\\') return InvalidCharacter(text, offset + 1, "in string escape code");
      return InvalidCharacter(text, offset, "in string literal");
    case rapidjson::kParseErrorStringMissQuotationMark:  // a NUL byte inside a string
      return InvalidCharacter(text, offset, "in string literal");
    case rapidjson::kParseErrorNumberMissFraction:
      return InvalidCharacter(text, offset, "after decimal point in numeric literal");
    case rapidjson::kParseErrorNumberMissExponent:
      return InvalidCharacter(text, offset, "in exponent of numeric literal");
    default:
      // Surrogate, encoding, size and termination errors cannot occur with the prepared copy
      // and the flags used; keep a truthful text should that ever change.
      return InvalidCharacter(text, offset, "in JSON input");
  }
}

}  // namespace

Error ReadJson(std::string_view text, JsonEvents& events) {
  const std::string prepared = PrepareForReader(text);
  InputBytes input(prepared.data(), prepared.size());
  Forwarder forwarder(events, text, input);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseStopWhenDoneFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(input, forwarder);
  if (result.IsError()) return DescribeSyntaxError(text, result.Code(), result.Offset());
  // RapidJSON stops after the value (and would take a NUL byte for the end): the rest may
  // only be whitespace. The copy is scanned, as a top-level number's padding ends there.
  size_t i = input.Tell();
  while (i < prepared.size() && IsJsonSpace(prepared[i])) ++i;
  if (i < text.size()) return InvalidCharacter(text, i, "after top-level value");
  return Error();
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace whk
