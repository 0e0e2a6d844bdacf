// Reads arbitrary text as webhooks.yaml: the configuration reader must return a
// configuration or an error text, never crash, hang or leak.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webhooks/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  whk::Result<whk::Config> config =
      whk::DecodeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config.ok() && config.error().text().empty()) std::abort();  // an error always says why
  return 0;
}
