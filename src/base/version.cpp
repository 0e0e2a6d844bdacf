#include "base/version.h"

// The build defines WEBHOOKS_VERSION for this file only, so a version change recompiles it alone.
#ifndef WEBHOOKS_VERSION
#error "WEBHOOKS_VERSION must be defined by the build"
#endif

namespace whk {

std::string_view ProjectVersion() { return WEBHOOKS_VERSION; }

}  // namespace whk
