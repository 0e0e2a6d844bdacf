// Feeds arbitrary bytes to the job decoder. Checks that it never crashes, that a syntax error
// leaves nothing decoded, and that whatever was read encodes to a text that reads back to
// the same message and encodes to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "delivery/message.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsSyntaxError(const whk::Error& error) {
  const std::string& text = error.text();
  return text.rfind("invalid character ", 0) == 0 || text == "unexpected end of JSON input";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  whk::Message message;
  const whk::Error error = whk::DecodeMessageInto(input, message);
  Check(!error || !error.text().empty());
  if (IsSyntaxError(error)) Check(message == whk::Message());

  const whk::Result<whk::Message> plain = whk::DecodeMessage(input);
  Check(plain.ok() == !error);
  if (plain.ok()) Check(*plain == message);

  const std::string json = whk::EncodeMessage(message);
  const whk::Result<whk::Message> again = whk::DecodeMessage(json);
  Check(again.ok());
  Check(*again == message);
  Check(whk::EncodeMessage(*again) == json);
  return 0;
}
