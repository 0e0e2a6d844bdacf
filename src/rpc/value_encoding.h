// Encoding of values into message content (internal to the record codec).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "rpc/local_type.h"

namespace whk {

class TypeRegistry;

// What encoding one message needs besides the value: the registry that names the concrete
// types of interface values, and where to note the concrete types that need definitions.
struct EncodeContext {
  TypeRegistry* registry = nullptr;
  std::vector<const LocalType*>* interface_types = nullptr;
};

// Appends the bytes of `value` (of `type`, pointers followed by the caller or not), as a list
// element or singleton value carries them.
[[nodiscard]] Error AppendValue(const LocalType& type, const void* value, std::string& out,
                                EncodeContext& context);

// Appends what follows the type id in a value message: a record's value, or the zero delta
// and the value for any other kind. `type` must not be a pointer.
[[nodiscard]] Error AppendTopLevelValue(const LocalType& type, const void* value, std::string& out,
                                        EncodeContext& context);

// The fixed type id of a kind that is never defined, or 0 for kinds that are.
int32_t FixedTypeId(const LocalType& type);

}  // namespace whk
