/*
 * Decides which methods RpcServiceBuilder keeps, judging method and record names by their first
 * letter.
 */
#include "rpc/rpc_service.h"

namespace whk {

bool IsCallableName(std::string_view name) {
  return !name.empty() && name.front() >= 'A' && name.front() <= 'Z';
}

bool IsCallableType(const LocalType& type) {
  const LocalType& followed = type.Followed();
  // Unnamed records must pass here, since IsCallableName rejects an empty name.
  if (followed.kind() != LocalKind::kRecord || followed.name().empty()) return true;
  return IsCallableName(followed.name());
}

}  // namespace whk
