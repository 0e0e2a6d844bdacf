#include "http/curl_global.h"

#include <curl/curl.h>
#include <signal.h>

namespace whk {
namespace {

void IgnoreDefaultSigpipe() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
}

}  // namespace

void EnsureCurlGlobalInit() {
  // A function-local static is initialised once; other callers wait for it.
  [[maybe_unused]] static const CURLcode kInit = [] {
    IgnoreDefaultSigpipe();
    return curl_global_init(CURL_GLOBAL_DEFAULT);
  }();
}

}  // namespace whk
