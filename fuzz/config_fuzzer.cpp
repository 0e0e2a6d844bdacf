// Reads arbitrary text as webhooks.yaml: the configuration reader must return a
// configuration or an error text, never crash, hang or leak; for a text it accepts, the
// unknown-key search of check-config must succeed too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "config/unknown_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  whk::Result<whk::Config> config = whk::DecodeConfig(text);
  if (!config.ok() && config.error().text().empty()) std::abort();  // an error always says why
  if (config.ok() && !whk::FindUnknownConfigKeys(text).ok()) std::abort();
  return 0;
}
