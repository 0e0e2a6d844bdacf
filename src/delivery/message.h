// Message: one delivery job and its stored JSON text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/target_settings.h"

namespace whk {

// One job: everything the consumer needs to POST one event to one target.
struct Message {
  std::string Endpoint;
  std::optional<HeaderMap> Headers;  // none when the target configures no headers
  int64_t ExpectCode = 0;
  std::optional<std::string> Body;  // none when the event has no content
  std::string IDEvento;

  bool operator==(const Message&) const = default;
};

// The job's JSON text: members endpoint, headers, expectcode, body, idevento in that order,
// no whitespace, headers sorted by key, body in padded base64. Never fails.
std::string EncodeMessage(const Message& message);

// Reads a job's JSON text into a fresh Message, or returns the first problem with the exact
// text operators see in the error log.
Result<Message> DecodeMessage(std::string_view json);

// The same, keeping what could be read: `message` is reset, then filled with every member of
// the right kind; the first problem (a member of the wrong kind, bad base64) is returned
// without stopping the reading. After a syntax error `message` stays empty.
Error DecodeMessageInto(std::string_view json, Message& message);

}  // namespace whk
