// TypeRegistry: the process-wide table of type ids and definitions for the types this
// process sends, and of the names under which concrete types travel in interface values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "rpc/local_type.h"

namespace whk {

// Ids count from 64 and are never reused. A record type takes its id before the types of its
// fields; a list, array or map type after its element and key types. The response header
// record holds 64 and the empty record 65 from construction on, so every process gives them
// the same ids. All members are thread-safe (one lock); ids and definitions never change
// once made, and references returned stay valid for the registry's life.
class TypeRegistry {
 public:
  // One defined type: its id, its whole definition message (count included), and the types
  // to define after it on a stream, in order (a record's fields, a list's or array's
  // element, a map's key then element; pointers already followed).
  struct Definition {
    int32_t id = 0;
    std::string message;
    std::vector<const LocalType*> components;
  };

  // With `reserve_ids` false, ids are given purely in order of need from 64 on, as a peer
  // that reserves nothing would give them (for tests that play such a peer).
  explicit TypeRegistry(bool reserve_ids = true);
  TypeRegistry(const TypeRegistry&) = delete;
  TypeRegistry& operator=(const TypeRegistry&) = delete;

  // The registry of this process.
  static TypeRegistry& Global();

  // The wire id of `type` after following pointers: the fixed id of its kind, or for a
  // record, list, array or map the id given on first need.
  int32_t IdOf(const LocalType& type);
  // The definition of a record, list, array or map type (pointers followed), made on first
  // need.
  const Definition& Define(const LocalType& type) EXCLUDES(mu_);

  // Gives `type` the name under which its values travel inside interface values. Fails when
  // the name is empty or taken by another type, or the type already has another name.
  [[nodiscard]] Error RegisterName(std::string name, const LocalType& type) EXCLUDES(mu_);
  template <typename T>
  [[nodiscard]] Error RegisterName(std::string name) {
    return RegisterName(std::move(name), TypeOf<T>());
  }
  // The type registered under `name`, or null.
  const LocalType* TypeNamed(std::string_view name) const EXCLUDES(mu_);
  // The name registered for `type` (pointers not followed), if any.
  std::optional<std::string> NameOf(const LocalType& type) const EXCLUDES(mu_);

 private:
  const Definition& DefineLocked(const LocalType& type) REQUIRES(mu_);

  mutable Mutex mu_;
  int32_t next_id_ GUARDED_BY(mu_);
  std::unordered_map<const LocalType*, std::unique_ptr<Definition>> definitions_ GUARDED_BY(mu_);
  std::map<std::string, const LocalType*, std::less<>> types_by_name_ GUARDED_BY(mu_);
  std::unordered_map<const LocalType*, std::string> names_ GUARDED_BY(mu_);
};

}  // namespace whk
