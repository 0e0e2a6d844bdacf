// Reads arbitrary text as webhooks.yaml: the configuration reader must return a
// configuration or an error text, never crash, hang or leak. check-config runs the unknown-key
// search on every text, refused ones included: it must never crash either, and must succeed on
// a text the reader accepts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "config/unknown_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  whk::Result<whk::Config> config = whk::DecodeConfig(text);
  if (!config.ok() && config.error().text().empty()) std::abort();  // an error always says why
  const bool searched = whk::FindUnknownConfigKeys(text).ok();
  if (config.ok() && !searched) std::abort();
  return 0;
}
