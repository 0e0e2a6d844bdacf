#include "support/scoped_identity.h"

#include <grp.h>
#include <unistd.h>

#include <cstdlib>

namespace whk::testing {

bool RunsAsRoot() { return ::geteuid() == 0; }

ScopedIdentity::ScopedIdentity(uid_t uid, gid_t gid) {
  if (!RunsAsRoot()) return;
  gid_ = ::getegid();
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return;
  groups_.resize(static_cast<size_t>(count));
  if (::getgroups(count, groups_.data()) != count) return;
  // Groups and group first: once the user id is not root's, neither may change any more.
  groups_dropped_ = ::setgroups(0, nullptr) == 0;
  gid_switched_ = groups_dropped_ && ::setegid(gid) == 0;
  switched_ = gid_switched_ && ::seteuid(uid) == 0;
  if (!switched_) Restore();
}

ScopedIdentity::~ScopedIdentity() { Restore(); }

void ScopedIdentity::Restore() {
  // Tests go on as root after the scope: an identity that cannot be given back must not let
  // them run as another user.
  if (switched_ && ::seteuid(0) != 0) std::abort();
  switched_ = false;
  if (gid_switched_ && ::setegid(gid_) != 0) std::abort();
  gid_switched_ = false;
  if (groups_dropped_ && ::setgroups(groups_.size(), groups_.data()) != 0) std::abort();
  groups_dropped_ = false;
}

}  // namespace whk::testing
