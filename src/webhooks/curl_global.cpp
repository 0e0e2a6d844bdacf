#include "webhooks/curl_global.h"

#include <curl/curl.h>

namespace whk {

void EnsureCurlGlobalInit() {
  // A function-local static is initialised once, and other callers wait for it.
  [[maybe_unused]] static const CURLcode kInit = curl_global_init(CURL_GLOBAL_DEFAULT);
}

}  // namespace whk
