// Test helper: runs a scope with another user's and group's effective ids, so that permission
// bits apply to the process as they do to a plugin run by an ordinary user (root passes them
// all).
#pragma once

#include <sys/types.h>

#include <vector>

namespace whk::testing {

// The user and group "nobody" and "nogroup" on Debian: owners of nothing the tests use.
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNogroupGid = 65534;

// Only root can take another identity and give it back: True when the process runs as root.
bool RunsAsRoot();

// Takes `uid` and `gid` as the effective ids, without supplementary groups, for the scope's
// lifetime; the real and saved ids stay root's, so the destructor takes root's ids and groups
// back. Needs root; ok() tells whether the switch was made (it is all or nothing). The ids
// are the whole process's (every thread's): start no other thread meanwhile.
class ScopedIdentity {
 public:
  ScopedIdentity(uid_t uid, gid_t gid);
  ~ScopedIdentity();
  ScopedIdentity(const ScopedIdentity&) = delete;
  ScopedIdentity& operator=(const ScopedIdentity&) = delete;

  bool ok() const { return switched_; }

 private:
  void Restore();

  gid_t gid_ = 0;              // root's effective group
  std::vector<gid_t> groups_;  // root's supplementary groups
  bool groups_dropped_ = false;
  bool gid_switched_ = false;
  bool switched_ = false;
};

}  // namespace whk::testing
