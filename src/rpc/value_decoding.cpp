/*
 * Turns received bytes into local values, or steps over them, by way of plans that pair a wire
 * type with a local type. Define stores the type definitions a stream sends, and itself decodes
 * them as ordinary values of a built-in type. DecodeValue goes through DecodeTop, which checks
 * that the two types fit, gets a plan from CompileTop and lets Run carry it out; parts without a
 * local counterpart go to Skip. An interface value leads from Run back into DecodeTop with the
 * type registered under its name. A type's definition must have arrived before a value that uses
 * it is decoded.
 */
#include "rpc/value_decoding.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>

#include "rpc/record_errors.h"

namespace whk {

// How one wire type is stored into one local type (or skipped, when `local` is null).
struct ValueDecoder::Plan {
  // Plans do not own what they point to. Defined wire types live in wire_types_, which only grows,
  // so the pointer and the name views taken from it stay valid.
  const WireType* wire = nullptr;
  const LocalType* local = nullptr;
  // Record: one step per wire field, in wire order; a null field skips the value.
  struct Step {
    const LocalField* field = nullptr;
    // Points into plans_, and for a record that contains itself possibly back to the plan that
    // holds this step.
    const Plan* plan = nullptr;
    std::string_view wire_name;
  };
  std::vector<Step> steps;
  const Plan* elem = nullptr;  // list, array, map element; a pointer's target
  const Plan* key = nullptr;   // map key
};

namespace {

Error TooDeepError() { return RecordError("decode: value nested too deeply"); }

Error ArrayLengthError(std::string_view type, uint64_t count, uint64_t length) {
  return RecordError("decode: " + std::string(type) + " received with " + std::to_string(count) +
                     " elements instead of " + std::to_string(length));
}

Error BadMapSizeError(std::string_view type, uint64_t count) {
  return RecordError("bad " + std::string(type) + " map size: " + std::to_string(count));
}

// Kinds must match exactly; a signed integer is not taken for an unsigned one, for example. No
// local kind accepts kSelfEncoded, so such values can only be skipped.
bool KindAccepts(LocalKind local, WireKind wire) {
  switch (local) {
    case LocalKind::kBool:
      return wire == WireKind::kBool;
    case LocalKind::kInt:
      return wire == WireKind::kInt;
    case LocalKind::kUint:
      return wire == WireKind::kUint;
    case LocalKind::kFloat:
      return wire == WireKind::kFloat;
    case LocalKind::kComplex:
      return wire == WireKind::kComplex;
    case LocalKind::kText:
      return wire == WireKind::kText;
    case LocalKind::kBytes:
      return wire == WireKind::kBytes;
    case LocalKind::kRecord:
      return wire == WireKind::kRecord;
    case LocalKind::kList:
      return wire == WireKind::kList;
    case LocalKind::kArray:
      return wire == WireKind::kArray;
    case LocalKind::kMap:
      return wire == WireKind::kMap;
    case LocalKind::kInterface:
      return wire == WireKind::kInterface;
    // Pointers have no wire form. Compatible follows them before it asks, so this case does not
    // arise from there.
    case LocalKind::kPointer:
      return false;
  }
  return false;
}

// Integers are stored by width through memcpy: the C++ type behind a width may be any of the
// integer types of that size.
template <typename T>
void Store(void* target, T v) {
  std::memcpy(target, &v, sizeof v);
}

// The width is in bytes. For width 1 the limit is 1 << 7 = 128, so -128 to 127 pass and 128 is
// refused. Width 8 skips the check because every int64_t fits. On failure the target is not
// written.
Error StoreInt(void* target, size_t width, int64_t v, std::string_view name) {
  if (width < 8) {
    const int64_t limit = int64_t{1} << (width * 8 - 1);
    if (v < -limit || v >= limit) return ValueOutOfRangeError(name);
  }
  switch (width) {
    case 1:
      Store(target, static_cast<int8_t>(v));
      break;
    case 2:
      Store(target, static_cast<int16_t>(v));
      break;
    case 4:
      Store(target, static_cast<int32_t>(v));
      break;
    default:
      Store(target, v);
  }
  return Error();
}

Error StoreUint(void* target, size_t width, uint64_t v, std::string_view name) {
  // For width 1, 255 >> 8 is 0 and passes, while 256 >> 8 is 1 and fails. The width test must come
  // first, since shifting a 64-bit value by 64 is undefined.
  if (width < 8 && v >> (width * 8) != 0) return ValueOutOfRangeError(name);
  switch (width) {
    case 1:
      Store(target, static_cast<uint8_t>(v));
      break;
    case 2:
      Store(target, static_cast<uint16_t>(v));
      break;
    case 4:
      Store(target, static_cast<uint32_t>(v));
      break;
    default:
      Store(target, v);
  }
  return Error();
}

// A 64-bit value narrowed to 32 bits must not overflow; infinities and NaN stay what they are.
bool FitsFloat32(double v) { return !std::isfinite(v) || std::fabs(v) <= FLT_MAX; }

}  // namespace

ValueDecoder::ValueDecoder(const TypeRegistry& registry, int max_depth)
    : registry_(registry), max_depth_(max_depth) {}

ValueDecoder::~ValueDecoder() = default;

// Ids from kFirstDefinedTypeId up belong to the stream and lower ones to the built-in types.
// Define refuses the lower range, so a peer cannot replace a built-in type. Callers must handle
// null.
const WireType* ValueDecoder::Lookup(int64_t id) const {
  if (id >= kFirstDefinedTypeId) {
    auto it = wire_types_.find(id);
    return it == wire_types_.end() ? nullptr : it->second.get();
  }
  return BuiltinWireType(id);
}

std::string ValueDecoder::WireName(int64_t id) const { return WireName(id, 0); }

std::string ValueDecoder::WireName(int64_t id, int depth) const {
  const WireType* wire = Lookup(id);
  if (wire == nullptr) return "type id " + std::to_string(id);
  if (!wire->name.empty()) return wire->name;
  // A received type can refer to itself, so the text needs a limit. An unnamed list whose element
  // is itself gives "list of " four times, for depths 0 to 3, and then "...".
  if (depth > 3) return "...";
  switch (wire->kind) {
    case WireKind::kList:
      return "list of " + WireName(wire->elem, depth + 1);
    case WireKind::kArray:
      return "array of " + std::to_string(wire->length) + " " + WireName(wire->elem, depth + 1);
    case WireKind::kMap:
      return "map of " + WireName(wire->key, depth + 1) + " to " + WireName(wire->elem, depth + 1);
    case WireKind::kRecord:
      return "unnamed record";
    case WireKind::kSelfEncoded:
      return "self-encoded type";
    default:
      return "type id " + std::to_string(id);
  }
}

// Depth is bounded by the nesting of the local type: records end the walk.
bool ValueDecoder::Compatible(int64_t id, const LocalType& declared) const {
  const LocalType& local = declared.Followed();
  const WireType* wire = Lookup(id);
  if (wire == nullptr || !KindAccepts(local.kind(), wire->kind)) return false;
  switch (local.kind()) {
    case LocalKind::kList:
      return Compatible(wire->elem, local.elem());
    case LocalKind::kArray:
      // The length is part of the type here: an array of 4 does not fit a local array of 3, even
      // if the elements match.
      return wire->length == local.length() && Compatible(wire->elem, local.elem());
    case LocalKind::kMap:
      return Compatible(wire->key, local.key()) && Compatible(wire->elem, local.elem());
    default:
      // A record passes on its kind alone. Its fields are compared in CompileRecord, once a plan
      // for the pair is made.
      return true;
  }
}

Result<const ValueDecoder::Plan*> ValueDecoder::CompileTop(int64_t id, const LocalType* local) {
  const PlanKey top(id, local);
  if (auto it = plans_.find(top); it != plans_.end()) return it->second.get();
  if (auto it = failures_.find(top); it != failures_.end()) {
    // Definitions are only ever added, so an equal count means the same definitions and the same
    // outcome. With a different count the old failure is dropped and compiling is tried again, as
    // the missing type may have arrived.
    if (it->second.first == wire_types_.size()) return it->second.second;
    failures_.erase(it);
  }
  compiling_.clear();
  Result<const Plan*> plan = Compile(id, local, 0);
  if (!plan.ok()) {
    // Compile stores a plan before its parts are ready. If these stayed after a failure, a later
    // lookup would find them and run with null sub-plans. Plans from earlier successful calls are
    // not in compiling_ and remain.
    for (const PlanKey& key : compiling_) plans_.erase(key);
    failures_.insert_or_assign(top, std::make_pair(wire_types_.size(), plan.error()));
  }
  compiling_.clear();
  return plan;
}

// The caller has checked that `local` (when not null) accepts wire type `id`.
Result<const ValueDecoder::Plan*> ValueDecoder::Compile(int64_t id, const LocalType* local,
                                                        int depth) {
  const PlanKey key(id, local);
  // This lookup also ends the recursion for types that contain themselves, so it comes before the
  // depth check. The depth limit then only concerns chains of distinct pairs.
  if (auto it = plans_.find(key); it != plans_.end()) return it->second.get();
  if (depth > max_depth_) return RecordError("decode: type nested too deeply");
  const WireType* wire = Lookup(id);
  if (wire == nullptr) return UnknownTypeIdError();

  auto owned = std::make_unique<Plan>();
  Plan& plan = *owned;
  plan.wire = wire;
  plan.local = local;
  // Stored before the parts are compiled so that a reference back to this pair finds it. The Plan
  // sits on the heap behind a unique_ptr, so `plan` stays valid while the map grows.
  plans_.emplace(key, std::move(owned));
  compiling_.push_back(key);

  auto sub = [&](int64_t sub_id, const LocalType* sub_local, const Plan** out) -> Error {
    Result<const Plan*> p = Compile(sub_id, sub_local, depth + 1);
    if (!p.ok()) return p.error();
    *out = *p;
    return Error();
  };

  // With no local type the plan only has to find where the value ends, so it follows the wire type
  // alone and every sub-plan is a skipping one too.
  if (local == nullptr) {
    switch (wire->kind) {
      case WireKind::kRecord:
        plan.steps.reserve(wire->fields.size());
        for (const WireField& field : wire->fields) {
          Plan::Step step;
          step.wire_name = field.name;
          WHK_RETURN_IF_ERROR(sub(field.id, nullptr, &step.plan));
          plan.steps.push_back(step);
        }
        break;
      case WireKind::kMap:
        WHK_RETURN_IF_ERROR(sub(wire->key, nullptr, &plan.key));
        // A map has an element type just as a list does; only the key is extra.
        [[fallthrough]];
      case WireKind::kList:
      case WireKind::kArray:
        WHK_RETURN_IF_ERROR(sub(wire->elem, nullptr, &plan.elem));
        break;
      // The remaining kinds have no parts, and Skip needs nothing but the wire type for them.
      default:
        break;
    }
    return &plan;
  }

  switch (local->kind()) {
    case LocalKind::kPointer:
      // The wire id stays the same because only the local side has a pointer. The pair of id and
      // pointer type and the pair of id and target type are separate plans, one depth level apart.
      WHK_RETURN_IF_ERROR(sub(id, &local->elem(), &plan.elem));
      break;
    case LocalKind::kRecord:
      WHK_RETURN_IF_ERROR(CompileRecord(plan, id, depth));
      break;
    case LocalKind::kMap:
      WHK_RETURN_IF_ERROR(sub(wire->key, &local->key(), &plan.key));
      [[fallthrough]];
    case LocalKind::kList:
    case LocalKind::kArray:
      WHK_RETURN_IF_ERROR(sub(wire->elem, &local->elem(), &plan.elem));
      break;
    default:
      break;
  }
  return &plan;
}

// Fields are matched by name, not by position. With wire fields a, b and local fields b, c, the
// plan has a skipping step for a and a storing step for b. Nothing refers to c, so c keeps the
// value it had before decoding.
Error ValueDecoder::CompileRecord(Plan& plan, int64_t id, int depth) {
  const WireType& wire = *plan.wire;
  const LocalType& local = *plan.local;
  size_t matched = 0;
  plan.steps.reserve(wire.fields.size());
  for (const WireField& field : wire.fields) {
    if (field.name.empty()) return EmptyFieldNameError(WireName(id));
    Plan::Step step;
    step.wire_name = field.name;
    for (const LocalField& candidate : local.fields()) {
      if (candidate.name == field.name) {
        step.field = &candidate;
        break;
      }
    }
    const LocalType* field_type = nullptr;
    if (step.field != nullptr) {
      field_type = &step.field->type();
      // Compatible also returns false for an unknown id, so this check comes first to report the
      // missing definition rather than a wrong field type.
      if (Lookup(field.id) == nullptr) return UnknownTypeIdError();
      if (!Compatible(field.id, *field_type)) {
        return WrongFieldTypeError(field_type->DisplayName(), WireName(id), field.name);
      }
      ++matched;
    }
    // A field without a local match is compiled as well, with a null type, because skipping it
    // still needs its layout. An undefined type therefore fails the whole record even in a field
    // nobody wants.
    Result<const Plan*> sub = Compile(field.id, field_type, depth + 1);
    if (!sub.ok()) return sub.error();
    step.plan = *sub;
    plan.steps.push_back(step);
  }
  // Two records without a common field name are taken for a mismatch. A record with no fields on
  // either side is exempt: an empty wire record leaves the target as it is, and an empty local one
  // skips everything.
  if (matched == 0 && !wire.fields.empty() && !local.fields().empty()) {
    return NoFieldsMatchedError(local.DisplayName());
  }
  return Error();
}

Error ValueDecoder::Define(int64_t id, ContentReader content) {
  // An id may be defined once only. Plans keep pointers to the wire type, so replacing one would
  // leave them dangling.
  if (id < kFirstDefinedTypeId || wire_types_.contains(id)) return DuplicateTypeError();
  TypeDefinition def;
  WHK_RETURN_IF_ERROR(
      DecodeTop(kTypeDefinitionTypeId, content, &TypeOf<TypeDefinition>(), &def, 0));
  // The definition must fill its message exactly.
  if (!content.empty()) return ExtraDataInBufferError();
  Result<WireType> wire = WireTypeFromDefinition(std::move(def));
  if (!wire.ok()) return wire.error();
  // The ids this definition refers to are not looked up here, so a type may name others that are
  // defined later, or itself. Compile looks them up when a value needs them.
  wire_types_.emplace(id, std::make_unique<const WireType>(std::move(wire).value()));
  return Error();
}

Error ValueDecoder::DecodeValue(int64_t id, ContentReader& content, const LocalType* type,
                                void* target) {
  return DecodeTop(id, content, type, target, 0);
}

// A value as a value message (or an interface value) carries it: a record's fields, or the
// zero delta and the value.
Error ValueDecoder::DecodeTop(int64_t id, ContentReader& content, const LocalType* local,
                              void* target, int depth) {
  const WireType* wire = Lookup(id);
  if (wire == nullptr) return UnknownTypeIdError();
  if (local != nullptr) {
    // Pointers at the top are resolved before the checks, so the plan below is made for the type
    // pointed to, and `target` moves along with `local`.
    while (local->kind() == LocalKind::kPointer) {
      target = local->MakeTarget(target);
      local = &local->elem();
    }
    // For records only the kind is checked here; CompileTop then reports mismatched fields by
    // name.
    if (local->kind() == LocalKind::kRecord) {
      if (wire->kind != WireKind::kRecord) return WantRecordError(local->DisplayName());
    } else if (!Compatible(id, *local)) {
      return IncompatibleKindsError(local->DisplayName(), WireName(id));
    }
  }
  // The plan is made before anything is read, so a mismatch between the types leaves `content` and
  // the value behind `target` unread and unfilled.
  Result<const Plan*> plan = CompileTop(id, local);
  if (!plan.ok()) return plan.error();
  // A record starts straight with its own field deltas, while any other value has a single zero in
  // front. Reading that zero for a record would end it at once.
  if (wire->kind != WireKind::kRecord) {
    uint64_t delta = 0;
    WHK_RETURN_IF_ERROR(content.ReadUint(&delta));
    if (delta != 0) return NonZeroSingletonDeltaError();
  }
  // The name is only used in range errors. It is the type's name at the top and the field's name
  // inside a record, and lists, arrays and maps pass on the one they were given.
  return Run(**plan, content, target, local ? local->DisplayName() : std::string_view(), depth);
}

Error ValueDecoder::Run(const Plan& plan, ContentReader& content, void* target,
                        std::string_view name, int depth) {
  // Plans can be cyclic, so the data decides how deep the recursion goes. This limit keeps deeply
  // nested input from exhausting the stack.
  if (depth > max_depth_) return TooDeepError();
  if (plan.local == nullptr) return Skip(plan, content, depth);
  const LocalType& local = *plan.local;
  switch (local.kind()) {
    case LocalKind::kBool: {
      uint64_t v = 0;
      WHK_RETURN_IF_ERROR(content.ReadUint(&v));
      *static_cast<bool*>(target) = v != 0;
      return Error();
    }
    case LocalKind::kInt: {
      int64_t v = 0;
      WHK_RETURN_IF_ERROR(content.ReadInt(&v));
      return StoreInt(target, local.width(), v, name);
    }
    case LocalKind::kUint: {
      uint64_t v = 0;
      WHK_RETURN_IF_ERROR(content.ReadUint(&v));
      return StoreUint(target, local.width(), v, name);
    }
    case LocalKind::kFloat: {
      double v = 0;
      WHK_RETURN_IF_ERROR(content.ReadFloat(&v));
      if (local.width() == 4) {
        // The check precedes the cast because converting a finite double beyond float's range is
        // undefined. For example, 1e39 is refused, while infinity passes.
        if (!FitsFloat32(v)) return ValueOutOfRangeError(name);
        *static_cast<float*>(target) = static_cast<float>(v);
      } else {
        *static_cast<double*>(target) = v;
      }
      return Error();
    }
    case LocalKind::kComplex: {
      double re = 0;
      double im = 0;
      WHK_RETURN_IF_ERROR(content.ReadFloat(&re));
      WHK_RETURN_IF_ERROR(content.ReadFloat(&im));
      // The width covers both halves, so 8 bytes means two 32-bit floats. Both are checked before
      // either is stored.
      if (local.width() == 8) {
        if (!FitsFloat32(re) || !FitsFloat32(im)) return ValueOutOfRangeError(name);
        *static_cast<std::complex<float>*>(target) = {static_cast<float>(re),
                                                      static_cast<float>(im)};
      } else {
        *static_cast<std::complex<double>*>(target) = {re, im};
      }
      return Error();
    }
    case LocalKind::kText:
    case LocalKind::kBytes: {
      std::string_view bytes;
      WHK_RETURN_IF_ERROR(content.ReadCounted(local.DisplayName(), &bytes));
      local.AssignBytes(target, bytes);
      return Error();
    }
    case LocalKind::kRecord:
      return RunRecord(plan, content, target, depth);
    case LocalKind::kList: {
      uint64_t count = 0;
      WHK_RETURN_IF_ERROR(content.ReadUint(&count));
      // Every element takes at least one byte, except records cut short by the end of the
      // message; either way no more elements are made than bytes remain.
      if (count > content.remaining()) return BadSliceLengthError(local.DisplayName(), count);
      // The list is cleared only after the count is accepted, so a bad count leaves the old
      // contents. An error in a later element leaves the elements decoded so far in place.
      local.Clear(target);
      for (uint64_t i = 0; i < count; ++i) {
        WHK_RETURN_IF_ERROR(Run(*plan.elem, content, local.Append(target), name, depth + 1));
      }
      return Error();
    }
    case LocalKind::kArray: {
      uint64_t count = 0;
      WHK_RETURN_IF_ERROR(content.ReadUint(&count));
      // The count in the data is separate from the length in the type definition, so it is checked
      // even though the types matched. Elements beyond the local length would otherwise be
      // written.
      if (count != local.length()) {
        return ArrayLengthError(local.DisplayName(), count, local.length());
      }
      if (count > content.remaining()) return BadSliceLengthError(local.DisplayName(), count);
      for (uint64_t i = 0; i < count; ++i) {
        // Elements are decoded in place with no clearing first, so a record element keeps its
        // earlier value in fields that were not sent.
        WHK_RETURN_IF_ERROR(Run(*plan.elem, content, local.MutableAt(target, i), name, depth + 1));
      }
      return Error();
    }
    case LocalKind::kMap: {
      uint64_t count = 0;
      WHK_RETURN_IF_ERROR(content.ReadUint(&count));
      if (count > content.remaining()) return BadMapSizeError(local.DisplayName(), count);
      local.Clear(target);
      for (uint64_t i = 0; i < count; ++i) {
        // Key and element are made anew for each entry. Fields that are not sent would otherwise
        // carry over from the entry before.
        OwnedValue key = plan.key->local->New();
        OwnedValue elem = plan.elem->local->New();
        WHK_RETURN_IF_ERROR(Run(*plan.key, content, key.get(), name, depth + 1));
        WHK_RETURN_IF_ERROR(Run(*plan.elem, content, elem.get(), name, depth + 1));
        local.Insert(target, key.get(), elem.get());
      }
      return Error();
    }
    case LocalKind::kPointer:
      return Run(*plan.elem, content, local.MakeTarget(target), name, depth + 1);
    case LocalKind::kInterface:
      return RunInterface(content, static_cast<InterfaceValue*>(target), depth);
  }
  return Error();
}

// Fields arrive as (delta, value) pairs; a zero delta or the end of the message ends them.
Error ValueDecoder::RunRecord(const Plan& plan, ContentReader& content, void* target, int depth) {
  // The plan has one step for each wire field, so this is the number of fields the sender
  // declared, not the local number.
  const uint64_t fields = plan.steps.size();
  uint64_t next = 0;  // the lowest field number the next delta may reach
  while (!content.empty()) {
    uint64_t delta = 0;
    WHK_RETURN_IF_ERROR(content.ReadUint(&delta));
    if (delta == 0) return Error();
    // `next` never exceeds `fields`, so the subtraction cannot wrap, and a huge delta is caught
    // without overflowing a sum. With 3 fields, deltas 2 and 1 select steps 1 and 2 and bring
    // `next` to 3; any further nonzero delta then fails.
    if (delta > fields - next) return FieldNumbersOutOfBoundsError();
    const Plan::Step& step = plan.steps[next + delta - 1];
    next += delta;
    // Skip calls this method with a null target. Otherwise a null field marks a wire field with no
    // local counterpart.
    if (step.field == nullptr || target == nullptr) {
      WHK_RETURN_IF_ERROR(Skip(*step.plan, content, depth + 1));
    } else {
      void* field = static_cast<char*>(target) + step.field->offset;
      WHK_RETURN_IF_ERROR(Run(*step.plan, content, field, step.field->name, depth + 1));
    }
  }
  return Error();
}

Error ValueDecoder::RunInterface(ContentReader& content, InterfaceValue* target, int depth) {
  std::string_view name;
  WHK_RETURN_IF_ERROR(content.ReadCounted("interface name", &name));
  // An empty name stands for an empty interface value. No id or value follows it, so reading on
  // would consume the next field.
  if (name.empty()) {
    *target = InterfaceValue();
    return Error();
  }
  // The name picks the local type and the id read next gives the wire type. DecodeTop checks that
  // the two fit.
  const LocalType* type = registry_.TypeNamed(name);
  if (type == nullptr) {
    return RecordError("decode: name not registered for interface: \"" + std::string(name) + "\"");
  }
  int64_t id = 0;
  WHK_RETURN_IF_ERROR(content.ReadInt(&id));
  std::string_view bytes;
  WHK_RETURN_IF_ERROR(content.ReadCounted("interface value", &bytes));
  // Checked before the value is created, since interface values can hold further interface values.
  if (depth + 1 > max_depth_) return TooDeepError();
  OwnedValue value = type->New();
  // The inner reader sees only the bytes counted for this value, and `content` is already past
  // them. A malformed value therefore cannot read into what follows.
  ContentReader inner(bytes);
  // This may compile new plans while outer plans are still running. Those stay valid, because a
  // failed compile removes only the plans it added itself.
  WHK_RETURN_IF_ERROR(DecodeTop(id, inner, type, value.get(), depth + 1));
  *target = InterfaceValue(*type, std::shared_ptr<const void>(std::move(value)));
  return Error();
}

// Moves `content` past one value without storing it. Counts and depth are still checked, but
// numbers are not range-checked.
Error ValueDecoder::Skip(const Plan& plan, ContentReader& content, int depth) {
  if (depth > max_depth_) return TooDeepError();
  const WireType& wire = *plan.wire;
  uint64_t v = 0;
  std::string_view bytes;
  switch (wire.kind) {
    case WireKind::kBool:
    case WireKind::kInt:
    case WireKind::kUint:
    case WireKind::kFloat:
      // Each of these kinds is a single unsigned number on the wire, whatever its meaning, so one
      // read steps over it.
      return content.ReadUint(&v);
    case WireKind::kComplex:
      WHK_RETURN_IF_ERROR(content.ReadUint(&v));
      return content.ReadUint(&v);
    case WireKind::kBytes:
    case WireKind::kText:
    case WireKind::kSelfEncoded:
      return content.ReadCounted(wire.name.empty() ? "self-encoded" : wire.name, &bytes);
    case WireKind::kInterface: {
      WHK_RETURN_IF_ERROR(content.ReadCounted("interface name", &bytes));
      if (bytes.empty()) return Error();
      int64_t id = 0;
      WHK_RETURN_IF_ERROR(content.ReadInt(&id));
      // The value is stepped over by its byte count, so neither its name nor its type id has to be
      // known here.
      return content.ReadCounted("interface value", &bytes);
    }
    case WireKind::kRecord:
      return RunRecord(plan, content, nullptr, depth);
    case WireKind::kList:
    case WireKind::kArray:
    case WireKind::kMap: {
      uint64_t count = 0;
      WHK_RETURN_IF_ERROR(content.ReadUint(&count));
      if (wire.kind == WireKind::kArray && count != wire.length) {
        return ArrayLengthError(wire.name.empty() ? "array" : wire.name, count, wire.length);
      }
      // This bounds the loop below by the bytes that are left: with 10 bytes remaining, a count of
      // 11 is refused before any element is read.
      if (count > content.remaining()) {
        const std::string name = wire.name.empty() ? "list" : wire.name;
        return wire.kind == WireKind::kMap ? BadMapSizeError(name, count)
                                           : BadSliceLengthError(name, count);
      }
      for (uint64_t i = 0; i < count; ++i) {
        // Only map plans have a key, and each key comes directly before its element.
        if (plan.key != nullptr) WHK_RETURN_IF_ERROR(Skip(*plan.key, content, depth + 1));
        WHK_RETURN_IF_ERROR(Skip(*plan.elem, content, depth + 1));
      }
      return Error();
    }
  }
  return Error();
}

}  // namespace whk
