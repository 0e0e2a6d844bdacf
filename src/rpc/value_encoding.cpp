/*
 * Turns typed values in memory into message bytes by walking a LocalType and a raw pointer side by
 * side. AppendTopLevelValue begins a value. AppendValue switches on the kind and recurses into
 * elements, map entries and pointer targets, handing records and interface values to helpers that
 * call back into it. One EncodeContext goes through the whole recursion, so interface values at
 * any depth use the same registry and note their types in the same list. An error ends the walk at
 * once, and bytes appended before it stay in `out`.
 */
#include "rpc/value_encoding.h"

#include <complex>
#include <cstring>

#include "rpc/record_errors.h"
#include "rpc/record_number.h"
#include "rpc/type_registry.h"
#include "rpc/wire_type.h"

namespace whk {
namespace {

// Integers are read by width through memcpy: the C++ type behind a width may be any of the
// integer types of that size (long and long long, char and signed char).
template <typename T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Widens with the sign kept: a one-byte 0xFF is read as int8_t and becomes -1. Any width other
// than 1, 2 or 4 reads eight bytes.
int64_t LoadInt(const void* p, size_t width) {
  switch (width) {
    case 1:
      return Load<int8_t>(p);
    case 2:
      return Load<int16_t>(p);
    case 4:
      return Load<int32_t>(p);
    default:
      return Load<int64_t>(p);
  }
}

// Widens with zeros, so the same 0xFF byte becomes 255 here. Mixing up the two loaders would
// change every value whose top bit is set.
uint64_t LoadUint(const void* p, size_t width) {
  switch (width) {
    case 1:
      return Load<uint8_t>(p);
    case 2:
      return Load<uint16_t>(p);
    case 4:
      return Load<uint32_t>(p);
    default:
      return Load<uint64_t>(p);
  }
}

// float converts to double exactly, so both widths reach AppendFloat as the same number.
double LoadFloat(const void* p, size_t width) {
  return width == 4 ? static_cast<double>(*static_cast<const float*>(p))
                    : *static_cast<const double*>(p);
}

// `width` covers both parts together: 8 means two floats, anything else is read as two doubles.
std::complex<double> LoadComplex(const void* p, size_t width) {
  if (width == 8) {
    const auto& c = *static_cast<const std::complex<float>*>(p);
    return {c.real(), c.imag()};
  }
  return *static_cast<const std::complex<double>*>(p);
}

// True when a record field holding `value` is left out.
bool IsZero(const LocalType& type, const void* value) {
  switch (type.kind()) {
    case LocalKind::kBool:
      return !*static_cast<const bool*>(value);
    case LocalKind::kInt:
      return LoadInt(value, type.width()) == 0;
    case LocalKind::kUint:
      return LoadUint(value, type.width()) == 0;
    case LocalKind::kFloat:
      // Negative zero compares equal to 0 and is left out too; NaN compares unequal and is
      // written.
      return LoadFloat(value, type.width()) == 0;
    case LocalKind::kComplex:
      return LoadComplex(value, type.width()) == std::complex<double>();
    case LocalKind::kText:
    case LocalKind::kBytes:
      return type.Bytes(value).empty();
    case LocalKind::kList:
      return type.Size(value) == 0;
    case LocalKind::kPointer:
      // Only the pointer itself counts: a pointer to an int holding 0 is still written, which
      // keeps it distinct from an absent one.
      return type.Target(value) == nullptr;
    case LocalKind::kInterface:
      return !static_cast<const InterfaceValue*>(value)->has_value();
    case LocalKind::kRecord:
    case LocalKind::kArray:
    case LocalKind::kMap:
      // These are written even when they hold nothing: an empty map adds its count of 0, and a
      // record with no set fields adds just its end marker.
      return false;
  }
  return false;
}

// Each written field is preceded by its distance from the previous written one. With `last`
// starting at -1 the distance is at least 1, which leaves 0 free to mark the end. If only fields 0
// and 3 are set, the distances are 1 and 3, then the zero byte.
Error AppendRecord(const LocalType& type, const void* value, std::string& out,
                   EncodeContext& context) {
  const char* base = static_cast<const char*>(value);
  int64_t last = -1;
  const std::vector<LocalField>& fields = type.fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const LocalType& field_type = fields[i].type();
    const void* field = base + fields[i].offset;
    if (IsZero(field_type, field)) continue;
    AppendUint(out, static_cast<uint64_t>(static_cast<int64_t>(i) - last));
    last = static_cast<int64_t>(i);
    WHK_RETURN_IF_ERROR(AppendValue(field_type, field, out, context));
  }
  out.push_back('\0');
  return Error();
}

// Writes the name's length, the name, the type id, the size of the value and the value. An empty
// interface is a single 0 where the name length would be. The registration and null checks run
// before the first append, so those two failures add nothing to `out`.
Error AppendInterface(const InterfaceValue& value, std::string& out, EncodeContext& context) {
  if (!value.has_value()) {
    AppendUint(out, 0);
    return Error();
  }
  TypeRegistry& registry = context.registry ? *context.registry : TypeRegistry::Global();
  const LocalType& type = value.type()->Followed();
  // The name is looked up for the type exactly as held, pointers included, while the id and the
  // value use the type behind the pointers.
  std::optional<std::string> name = registry.NameOf(*value.type());
  if (!name) {
    return RecordError("encoder: type not registered for interface: " +
                       std::string(type.DisplayName()));
  }
  const void* held = value.get();
  // Steps through the pointers in the type and in memory together, so `held` ends up addressing a
  // value of the followed type, as AppendTopLevelValue requires.
  for (const LocalType* t = value.type(); t->kind() == LocalKind::kPointer; t = &t->elem()) {
    held = t->Target(held);
    if (held == nullptr) return AbsentValueError();
  }
  AppendUint(out, name->size());
  out.append(*name);
  int32_t id = FixedTypeId(type);
  // 0 means the kind needs a definition, so the type is noted for the caller when a list was
  // supplied. A type met twice is noted twice.
  if (id == 0) {
    id = registry.IdOf(type);
    if (context.interface_types) context.interface_types->push_back(&type);
  }
  AppendInt(out, id);
  // The size goes before the value but is known only after encoding, hence the separate buffer.
  std::string inner;
  WHK_RETURN_IF_ERROR(AppendTopLevelValue(type, held, inner, context));
  AppendUint(out, inner.size());
  out.append(inner);
  return Error();
}

}  // namespace

// Looks through pointers, so a pointer to an int has the int id. Lists, arrays, maps and records
// give 0.
int32_t FixedTypeId(const LocalType& type) {
  switch (type.Followed().kind()) {
    case LocalKind::kBool:
      return kBoolTypeId;
    case LocalKind::kInt:
      return kIntTypeId;
    case LocalKind::kUint:
      return kUintTypeId;
    case LocalKind::kFloat:
      return kFloatTypeId;
    case LocalKind::kComplex:
      return kComplexTypeId;
    case LocalKind::kText:
      return kTextTypeId;
    case LocalKind::kBytes:
      return kBytesTypeId;
    case LocalKind::kInterface:
      return kInterfaceTypeId;
    default:
      return 0;
  }
}

Error AppendValue(const LocalType& type, const void* value, std::string& out,
                  EncodeContext& context) {
  switch (type.kind()) {
    case LocalKind::kBool:
      AppendUint(out, *static_cast<const bool*>(value) ? 1 : 0);
      return Error();
    case LocalKind::kInt:
      AppendInt(out, LoadInt(value, type.width()));
      return Error();
    case LocalKind::kUint:
      AppendUint(out, LoadUint(value, type.width()));
      return Error();
    case LocalKind::kFloat:
      AppendFloat(out, LoadFloat(value, type.width()));
      return Error();
    case LocalKind::kComplex: {
      const std::complex<double> c = LoadComplex(value, type.width());
      AppendFloat(out, c.real());
      AppendFloat(out, c.imag());
      return Error();
    }
    case LocalKind::kText:
    case LocalKind::kBytes: {
      const std::string_view bytes = type.Bytes(value);
      AppendUint(out, bytes.size());
      out.append(bytes);
      return Error();
    }
    case LocalKind::kRecord:
      return AppendRecord(type, value, out, context);
    case LocalKind::kList:
    case LocalKind::kArray: {
      // An array's length comes from its type, yet it is written as a count just like a list's.
      const size_t n = type.kind() == LocalKind::kList ? type.Size(value) : type.length();
      const LocalType& elem = type.elem();
      AppendUint(out, n);
      // Zero elements are written as well, since an element is identified by nothing but its
      // position.
      for (size_t i = 0; i < n; ++i) {
        WHK_RETURN_IF_ERROR(AppendValue(elem, type.At(value, i), out, context));
      }
      return Error();
    }
    case LocalKind::kMap: {
      // The count and the pairs both come from this one list, so they agree. Pairs go out in the
      // order Entries supplies them, key first.
      LocalType::EntryList entries;
      type.Entries(value, &entries);
      AppendUint(out, entries.size());
      const LocalType& key = type.key();
      const LocalType& elem = type.elem();
      for (const auto& [k, v] : entries) {
        WHK_RETURN_IF_ERROR(AppendValue(key, k, out, context));
        WHK_RETURN_IF_ERROR(AppendValue(elem, v, out, context));
      }
      return Error();
    }
    case LocalKind::kPointer: {
      const void* target = type.Target(value);
      // An absent pointer has no form of its own; record fields leave it out before this.
      if (target == nullptr) return AbsentValueError();
      return AppendValue(type.elem(), target, out, context);
    }
    case LocalKind::kInterface:
      return AppendInterface(*static_cast<const InterfaceValue*>(value), out, context);
  }
  return Error();
}

Error AppendTopLevelValue(const LocalType& type, const void* value, std::string& out,
                          EncodeContext& context) {
  if (type.kind() == LocalKind::kRecord) return AppendRecord(type, value, out, context);
  out.push_back('\0');
  return AppendValue(type, value, out, context);
}

}  // namespace whk
