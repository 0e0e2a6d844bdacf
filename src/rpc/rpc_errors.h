// The error texts of RPC call framing. The host receives the three lookup texts followed by
// the call name, exactly.
#pragma once

#include <string_view>

#include "base/error.h"

namespace whk {

inline constexpr std::string_view kRpcIllFormedPrefix = "rpc: service/method request ill-formed: ";
inline constexpr std::string_view kRpcNoServicePrefix = "rpc: can't find service ";
inline constexpr std::string_view kRpcNoMethodPrefix = "rpc: can't find method ";
inline constexpr std::string_view kRpcServiceDefinedPrefix = "rpc: service already defined: ";
// Registration of a service none of whose methods can be called.
inline constexpr std::string_view kRpcNoMethodsPrefix = "rpc: no callable methods in service ";
// The logger lines of a response that could not be encoded (the failure's text follows).
inline constexpr std::string_view kRpcHeaderEncodeLine = "rpc: cannot encode response header: ";
inline constexpr std::string_view kRpcReplyEncodeLine = "rpc: cannot encode reply value: ";
// A client's calls after it was closed, or whose reply can no longer come.
inline constexpr std::string_view kRpcClientClosed = "rpc: client closed";

inline Error RpcError(std::string_view prefix, std::string_view detail) {
  std::string text(prefix);
  text.append(detail);
  return Error::New(std::move(text));
}

}  // namespace whk
