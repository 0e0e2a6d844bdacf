#include "delivery/message.h"

#include <array>
#include <utility>

#include "base/base64.h"
#include "base/json_string.h"
#include "delivery/json_reader.h"

namespace whk {

std::string EncodeMessage(const Message& message) {
  std::string out;
  out.reserve(96 + message.Endpoint.size() + message.IDEvento.size() +
              (message.Body ? message.Body->size() / 3 * 4 + 4 : 0));
  out += "{\"endpoint\":";
  AppendJsonString(out, message.Endpoint);
  out += ",\"headers\":";
  if (!message.Headers) {
    out += "null";
  } else {
    // std::map orders std::string keys by unsigned byte values.
    out += '{';
    bool first = true;
    for (const auto& [name, value] : *message.Headers) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, name);
      out += ':';
      AppendJsonString(out, value);
    }
    out += '}';
  }
  out += ",\"expectcode\":";
  out += std::to_string(message.ExpectCode);
  out += ",\"body\":";
  if (!message.Body) {
    out += "null";
  } else {
    out += '"';
    out += Base64Encode(*message.Body);  // the alphabet needs no escaping
    out += '"';
  }
  out += ",\"idevento\":";
  AppendJsonString(out, message.IDEvento);
  out += '}';
  return out;
}

namespace {

// What the next JSON value is read into.
enum class Slot { kRoot, kSkip, kEndpoint, kHeaders, kExpectCode, kBody, kIDEvento, kHeaderValue };

struct Field {
  std::string_view key;
  Slot slot;
  std::string_view type;  // destination type named in type-mismatch texts
};

constexpr std::array<Field, 5> kFields = {{
    {"endpoint", Slot::kEndpoint, "string"},
    {"headers", Slot::kHeaders, "map of string to string"},
    {"expectcode", Slot::kExpectCode, "int64"},
    {"body", Slot::kBody, "bytes"},
    {"idevento", Slot::kIDEvento, "string"},
}};

char LowerAscii(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// Whether `key` equals the lower-case ASCII `field` under simple case folding. Besides ASCII
// letters the only characters that fold onto ASCII letters are KELVIN SIGN (k) and LATIN
// SMALL LETTER LONG S (s).
bool EqualFold(std::string_view key, std::string_view field) {
  size_t i = 0;
  for (char want : field) {
    if (i >= key.size()) return false;
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (LowerAscii(c) != want) return false;
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// The field a member key selects: an exact match first, else the first case-insensitive one.
const Field* MatchField(std::string_view key) {
  for (const Field& field : kFields) {
    if (key == field.key) return &field;
  }
  for (const Field& field : kFields) {
    if (EqualFold(key, field.key)) return &field;
  }
  return nullptr;
}

// A JSON integer without fraction or exponent within int64.
bool ParseInt64(std::string_view text, int64_t& out) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++i;
  if (i == text.size()) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = static_cast<int64_t>(negative ? ~value + 1 : value);  // modular, exact for -2^63
  return true;
}

// Fills a Message from the reader's events. A member of the wrong kind is skipped and its
// description kept if it is the first problem; reading goes on.
class MessageFiller final : public JsonEvents {
 public:
  explicit MessageFiller(Message& message) : message_(message) {}

  const Error& first_problem() const { return problem_; }

  void Null() override {
    if (skip_depth_ > 0) return;
    switch (slot_) {
      case Slot::kRoot:
        Mismatch("null");
        break;
      case Slot::kHeaders:
        message_.Headers.reset();
        break;
      case Slot::kBody:
        message_.Body.reset();
        break;
      case Slot::kHeaderValue:
        (*message_.Headers)[header_name_].clear();
        break;
      default:  // texts and the code keep their value; skipped members need nothing
        break;
    }
  }

  void Bool(bool) override {
    if (skip_depth_ == 0) Mismatch("bool");
  }

  void Number(std::string_view text) override {
    if (skip_depth_ > 0 || slot_ == Slot::kSkip) return;
    if (slot_ == Slot::kExpectCode && ParseInt64(text, message_.ExpectCode)) return;
    Mismatch("number " + std::string(text));
  }

  void String(std::string_view value) override {
    if (skip_depth_ > 0) return;
    switch (slot_) {
      case Slot::kSkip:
        break;
      case Slot::kEndpoint:
        message_.Endpoint = ToValidUtf8(value);
        break;
      case Slot::kIDEvento:
        message_.IDEvento = ToValidUtf8(value);
        break;
      case Slot::kHeaderValue:
        (*message_.Headers)[header_name_] = ToValidUtf8(value);
        break;
      case Slot::kBody: {
        // Invalid UTF-8 is never valid base64, so positions need no replacement first.
        Result<std::string> bytes = Base64Decode(value);
        if (bytes.ok()) {
          message_.Body = std::move(bytes).value();
        } else {
          Note(bytes.error());
        }
        break;
      }
      default:
        Mismatch("string");
    }
  }

  void StartObject() override {
    if (skip_depth_ > 0) {
      ++skip_depth_;
    } else if (slot_ == Slot::kRoot) {
      in_headers_ = false;
    } else if (slot_ == Slot::kHeaders) {
      if (!message_.Headers) message_.Headers.emplace();
      in_headers_ = true;
    } else {
      Mismatch("object");
      skip_depth_ = 1;
    }
  }

  void Key(std::string_view key) override {
    if (skip_depth_ > 0) return;
    if (in_headers_) {
      header_name_ = ToValidUtf8(key);
      slot_ = Slot::kHeaderValue;
      return;
    }
    field_ = MatchField(key);
    slot_ = field_ ? field_->slot : Slot::kSkip;
  }

  void EndObject() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else if (in_headers_) {
      in_headers_ = false;
      slot_ = Slot::kSkip;
    }
  }

  void StartArray() override {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return;
    }
    Mismatch("array");
    skip_depth_ = 1;
  }

  void EndArray() override { --skip_depth_; }

 private:
  // Records that the current value cannot go where it stands. A header keeps its name with
  // an empty value, as a null value would leave it.
  void Mismatch(std::string_view kind) {
    if (slot_ == Slot::kSkip) return;
    if (slot_ == Slot::kHeaderValue) (*message_.Headers)[header_name_].clear();
    if (problem_) return;
    std::string text = "json: cannot unmarshal ";
    text += kind;
    if (slot_ == Slot::kRoot) {
      text += " into value of type Message";
    } else {
      const bool header = slot_ == Slot::kHeaderValue;
      text += " into field Message.";
      text += header ? std::string_view("headers") : field_->key;
      text += " of type ";
      text += header ? std::string_view("string") : field_->type;
    }
    problem_ = Error::New(std::move(text));
  }

  void Note(const Error& error) {
    if (!problem_) problem_ = error;
  }

  Message& message_;
  Slot slot_ = Slot::kRoot;
  const Field* field_ = nullptr;  // the member being read at the top level
  bool in_headers_ = false;       // between the braces of a "headers" object
  std::string header_name_;       // the header being read when slot_ is kHeaderValue
  size_t skip_depth_ = 0;         // open arrays/objects inside a value being skipped
  Error problem_;
};

}  // namespace

Error DecodeMessageInto(std::string_view json, Message& message) {
  message = Message();
  MessageFiller filler(message);
  if (Error syntax = ReadJson(json, filler)) {
    message = Message();
    return syntax;
  }
  return filler.first_problem();
}

Result<Message> DecodeMessage(std::string_view json) {
  Message message;
  if (Error error = DecodeMessageInto(json, message)) return error;
  return message;
}

}  // namespace whk
