// Storing and skipping received values (internal to the record codec): the definitions a
// stream received, and the decoding plans compiled from them once per stream for each pair
// of wire type and local type.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rpc/local_type.h"
#include "rpc/record_number.h"
#include "rpc/type_registry.h"
#include "rpc/wire_type.h"

namespace whk {

// Not thread-safe: one per stream, used by the stream's reading task. Every failure is an
// error value; nothing the content says is allocated before the bytes for it are there.
class ValueDecoder {
 public:
  ValueDecoder(const TypeRegistry& registry, int max_depth);
  ValueDecoder(const ValueDecoder&) = delete;
  ValueDecoder& operator=(const ValueDecoder&) = delete;
  ~ValueDecoder();

  // Receives the definition of type `id` (the negated id of a definition message) from the
  // rest of its message.
  [[nodiscard]] Error Define(int64_t id, ContentReader content);
  // Reads the value of wire type `id` from the rest of a value message into `target`, a value
  // of `type`; with a null `type` the value is skipped.
  [[nodiscard]] Error DecodeValue(int64_t id, ContentReader& content, const LocalType* type,
                                  void* target);

  // A name for wire type `id` in error texts.
  std::string WireName(int64_t id) const;

 private:
  struct Plan;
  using PlanKey = std::pair<int64_t, const LocalType*>;

  const WireType* Lookup(int64_t id) const;
  std::string WireName(int64_t id, int depth) const;
  bool Compatible(int64_t id, const LocalType& local) const;
  // Compiles and keeps the plans a value needs; drops what it made when it fails.
  Result<const Plan*> CompileTop(int64_t id, const LocalType* local);
  Result<const Plan*> Compile(int64_t id, const LocalType* local, int depth);
  Error CompileRecord(Plan& plan, int64_t id, int depth);

  Error DecodeTop(int64_t id, ContentReader& content, const LocalType* local, void* target,
                  int depth);
  Error Run(const Plan& plan, ContentReader& content, void* target, std::string_view name,
            int depth);
  Error RunRecord(const Plan& plan, ContentReader& content, void* target, int depth);
  Error RunInterface(ContentReader& content, InterfaceValue* target, int depth);
  Error Skip(const Plan& plan, ContentReader& content, int depth);

  const TypeRegistry& registry_;
  const int max_depth_;
  std::unordered_map<int64_t, std::unique_ptr<const WireType>> wire_types_;
  std::map<PlanKey, std::unique_ptr<Plan>> plans_;
  std::vector<PlanKey> compiling_;
  // Pairs that failed to compile, with the number of definitions known then: the failure
  // stands until a new definition arrives, so repeated values do not recompile it.
  std::map<PlanKey, std::pair<size_t, Error>> failures_;
};

}  // namespace whk
