#include "pluginserver/control_stream.h"

namespace whk {

void ServeControlStream(ConnectionContext& context) {
  // The RPC services arrive with the call framing. Until then the control stream is only held:
  // the connection task keeps it open, unread, until the session ends.
  (void)context;
}

}  // namespace whk
