// RapidJSON reads the line in place; the writer renders non-string bodies compactly.
#include "hosttool/event_line.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/json_string.h"

namespace whk {

namespace {

Result<std::string> TextField(const rapidjson::Value& v, std::string_view key) {
  if (!v.IsString()) {
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict inside
    // `"literal" + std::string`.
    std::string message = "\"";
    message += key;
    message += "\" must be a string";
    return Error::New(std::move(message));
  }
  return std::string(v.GetString(), v.GetStringLength());
}

}  // namespace

Result<EventPluginArgs> ParseEventLine(std::string_view line) {
  rapidjson::Document doc;
  // The length is passed because a string_view need not end in a zero byte.
  doc.Parse(line.data(), line.size());
  if (doc.HasParseError()) {
    return Error::New(std::string("invalid JSON at offset ") +
                      std::to_string(doc.GetErrorOffset()) + ": " +
                      rapidjson::GetParseError_En(doc.GetParseError()));
  }
  if (!doc.IsObject()) return Error::New("an event must be a JSON object");
  EventPluginArgs args;
  // Set before the members are read, so that a "processing" key replaces it wherever it stands in
  // the object.
  args.TipoProcesamiento = std::string(kDefaultProcessing);
  // Records that the key was present, not that it had content: {"type":""} is accepted, {} is not.
  bool have_type = false;
  // Members by index: comparing member iterators is ambiguous under C++20's reversed operators.
  for (rapidjson::SizeType i = 0; i < doc.MemberCount(); ++i) {
    // RapidJSON keeps repeated keys as separate members, so for a key given twice as a string the
    // later value stands.
    const auto& member = doc.MemberBegin()[i];
    std::string_view key(member.name.GetString(), member.name.GetStringLength());
    const rapidjson::Value& v = member.value;
    if (key == "type") {
      Result<std::string> t = TextField(v, key);
      if (!t.ok()) return t.error();
      args.TipoEvento = std::move(*t);
      have_type = true;
    } else if (key == "id") {
      if (v.IsString()) {
        args.IDEvento.assign(v.GetString(), v.GetStringLength());
      } else if (v.IsInt64()) {
        // The field is text, so integers are written out in decimal. Both tests are needed: -3
        // fits only the signed kind, 18446744073709551615 only the unsigned one, and 1.5 fits
        // neither and is refused.
        args.IDEvento = std::to_string(v.GetInt64());
      } else if (v.IsUint64()) {
        args.IDEvento = std::to_string(v.GetUint64());
      } else {
        return Error::New("\"id\" must be a string or an integer");
      }
    } else if (key == "body") {
      // A string is sent without its JSON quotes and escapes, while an object, array, number or
      // boolean is written back as JSON. A null leaves Evento as it is, which is empty unless an
      // earlier "body" filled it.
      if (v.IsString()) {
        args.Evento.assign(v.GetString(), v.GetStringLength());
      } else if (!v.IsNull()) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        v.Accept(writer);
        args.Evento.assign(buffer.GetString(), buffer.GetSize());
      }
    } else if (key == "processing") {
      Result<std::string> p = TextField(v, key);
      if (!p.ok()) return p.error();
      args.TipoProcesamiento = std::move(*p);
    } else {
      std::string quoted;
      // The key is arbitrary input, so it is escaped before it goes into the message.
      AppendJsonString(quoted, key);
      return Error::New("unknown key " + quoted + " (known: type, id, body, processing)");
    }
  }
  // Can only be decided after the loop, because the keys may come in any order.
  if (!have_type) return Error::New("\"type\" is missing");
  return args;
}

// Every line carries "id", even an empty one, followed by either "reply" or "error" depending on
// "ok". AppendJsonString supplies the surrounding quotes, so the literals here leave them out.
std::string EventResultLine(size_t line_number, const std::string& id,
                            const Result<std::string>& result) {
  std::string out = "{\"line\":" + std::to_string(line_number) + ",\"id\":";
  AppendJsonString(out, id);
  if (result.ok()) {
    out += ",\"ok\":true,\"reply\":";
    AppendJsonString(out, *result);
  } else {
    out += ",\"ok\":false,\"error\":";
    AppendJsonString(out, result.error().text());
  }
  out += "}";
  return out;
}

}  // namespace whk
