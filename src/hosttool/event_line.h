// One event of the host tool's scripting input: a JSON object per line,
//   {"type": "alta", "id": 17, "body": {...} | "text", "processing": "mysql"}
// turned into the EventPluginArgs of one PostEventoMySql call, and the result line printed
// for it. Pure functions; no state.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "eventplugin/event_plugin.h"

namespace whk {

// The processing kind sent when an event does not name one.
inline constexpr std::string_view kDefaultProcessing = "mysql";

// Decodes one input line. "type" is required (a string); "id" is a string or an integer;
// "body" is a string (sent as is), any other JSON value (sent as its compact JSON text) or
// missing (empty); "processing" is an optional string. Unknown keys are errors, so a typo
// does not silently send an empty field.
[[nodiscard]] Result<EventPluginArgs> ParseEventLine(std::string_view line);

// The result line for the event on input line `line_number`:
//   {"line":3,"id":"17","ok":true,"reply":"..."}  or  {"line":3,"ok":false,"error":"..."}
std::string EventResultLine(size_t line_number, const std::string& id,
                            const Result<std::string>& result);

}  // namespace whk
