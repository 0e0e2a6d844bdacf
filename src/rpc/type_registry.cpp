/*
 * Gives each local type that needs a definition one wire id and one ready-made definition message,
 * and keeps a two-way table of names and types for interface values. IdOf returns a fixed id where
 * there is one and otherwise goes through Define, which takes the lock and hands over to the
 * recursive DefineLocked. That method defines the types a type is built from along the way. Types
 * are told apart by the address of their LocalType, so one type must always be described by the
 * same object, and that object must outlive the registry.
 */
#include "rpc/type_registry.h"

#include "rpc/record_errors.h"
#include "rpc/record_number.h"
#include "rpc/rpc_headers.h"
#include "rpc/value_encoding.h"
#include "rpc/wire_type.h"

namespace whk {

TypeRegistry::TypeRegistry(bool reserve_ids) : next_id_(kFirstDefinedTypeId) {
  if (!reserve_ids) return;
  MutexLock lock(mu_);
  // The order matters: Response takes the first id, 64, and EmptyRecord the next, 65. A record
  // defines its fields' types right after itself, so a field in Response that needed its own id
  // would push EmptyRecord past 65.
  DefineLocked(TypeOf<Response>());
  DefineLocked(TypeOf<EmptyRecord>());
}

TypeRegistry& TypeRegistry::Global() {
  static TypeRegistry registry;
  return registry;
}

int32_t TypeRegistry::IdOf(const LocalType& type) {
  const int32_t fixed = FixedTypeId(type);
  if (fixed != 0) return fixed;
  return Define(type).id;
}

const TypeRegistry::Definition& TypeRegistry::Define(const LocalType& type) {
  MutexLock lock(mu_);
  return DefineLocked(type.Followed());
}

// `type` is followed and needs a definition. Recursion depth is bounded by the nesting of
// the program's own types; a type that refers to itself finds its id already given.
const TypeRegistry::Definition& TypeRegistry::DefineLocked(const LocalType& type) {
  // The map holds the Definition through a unique_ptr, so growth of the map never moves it, and
  // references handed out earlier stay good.
  if (auto it = definitions_.find(&type); it != definitions_.end()) return *it->second;

  // During recursion the definition found here may still lack its message and components, so only
  // the id is read from it.
  auto id_of = [this](const LocalType& t) REQUIRES(mu_) -> int32_t {
    const LocalType& f = t.Followed();
    const int32_t fixed = FixedTypeId(f);
    return fixed != 0 ? fixed : DefineLocked(f).id;
  };
  auto add_component = [](Definition& d, const LocalType& t) {
    const LocalType& f = t.Followed();
    if (f.NeedsDefinition()) d.components.push_back(&f);
  };

  TypeDefinition def;
  Definition* entry = nullptr;
  if (type.kind() == LocalKind::kRecord) {
    auto owned = std::make_unique<Definition>();
    entry = owned.get();
    entry->id = next_id_++;
    // The entry goes into the map before the fields are visited. A record that reaches itself
    // through a field then finds its id instead of recursing without end.
    definitions_.emplace(&type, std::move(owned));
    RecordDef& record = def.StructT.emplace();
    record.Header = TypeHeader{type.name(), entry->id};
    for (const LocalField& field : type.fields()) {
      const LocalType& field_type = field.type();
      record.Field.push_back(FieldDef{field.name, id_of(field_type)});
      add_component(*entry, field_type);
    }
  } else {
    // Element and key types take their ids first. A list of records that contain that list
    // again is given its id while its element is being defined; use that one.
    int32_t key = 0;
    if (type.kind() == LocalKind::kMap) key = id_of(type.key());
    const int32_t elem = id_of(type.elem());
    // Example without reserved ids: for a list L of records R that hold an L, R takes 64, its
    // field defines L as 65, and the outer call finds 65 here. Without this second lookup L would
    // use up another id.
    if (auto it = definitions_.find(&type); it != definitions_.end()) return *it->second;
    auto owned = std::make_unique<Definition>();
    entry = owned.get();
    entry->id = next_id_++;
    definitions_.emplace(&type, std::move(owned));
    const TypeHeader header{type.name(), entry->id};
    if (type.kind() == LocalKind::kList) {
      def.SliceT = SliceDef{header, elem};
    } else if (type.kind() == LocalKind::kArray) {
      def.ArrayT = ArrayDef{header, elem, static_cast<int64_t>(type.length())};
    } else {
      def.MapT = MapDef{header, key, elem};
      add_component(*entry, type.key());
    }
    add_component(*entry, type.elem());
  }

  // The message: room for the longest count, the negated id, the TypeDefinition.
  std::string content;
  AppendInt(content, -static_cast<int64_t>(entry->id));
  EncodeContext context;
  Error error = AppendTopLevelValue(TypeOf<TypeDefinition>(), &def, content, context);
  error.IgnoreError();  // description records hold no interface values: encoding cannot fail
  char count[kMaxUintSize];
  const size_t n = PutUintBefore(count + kMaxUintSize, content.size());
  // PutUintBefore fills the buffer backwards from its end, so the n bytes of the count start at
  // kMaxUintSize - n.
  entry->message.assign(count + kMaxUintSize - n, n);
  entry->message.append(content);
  return *entry;
}

// Both lookups come before either insert, so a refused registration leaves the two tables
// unchanged. Repeating an accepted pair succeeds and changes nothing.
Error TypeRegistry::RegisterName(std::string name, const LocalType& type) {
  if (name.empty()) return RecordError("cannot register a type under an empty name");
  MutexLock lock(mu_);
  auto by_name = types_by_name_.find(name);
  auto by_type = names_.find(&type);
  if (by_name != types_by_name_.end() && by_name->second != &type) {
    return RecordError("name registered for another type: " + name);
  }
  if (by_type != names_.end() && by_type->second != name) {
    return RecordError("type " + std::string(type.DisplayName()) +
                       " already registered under the name " + by_type->second);
  }
  // The name is copied into the first table before it is moved into the second; the reverse order
  // would store a moved-from string.
  types_by_name_.emplace(name, &type);
  names_.emplace(&type, std::move(name));
  return Error();
}

const LocalType* TypeRegistry::TypeNamed(std::string_view name) const {
  MutexLock lock(mu_);
  auto it = types_by_name_.find(name);
  return it == types_by_name_.end() ? nullptr : it->second;
}

std::optional<std::string> TypeRegistry::NameOf(const LocalType& type) const {
  MutexLock lock(mu_);
  auto it = names_.find(&type);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

}  // namespace whk
