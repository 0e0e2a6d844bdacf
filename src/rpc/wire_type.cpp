/*
 * Supplies the types a decoder works with, from two sources: a fixed table looked up by id through
 * BuiltinWireType, and received definitions converted by WireTypeFromDefinition. The
 * DescribeRecord overloads bind the C++ description records to field names, and the table repeats
 * those same fields as type ids, so the two must change together. The table is built on first
 * lookup and shared as const, while a converted definition is returned by value.
 */
#include "rpc/wire_type.h"

#include "rpc/record_errors.h"

namespace whk {

void DescribeRecord(RecordBuilder<TypeHeader>& r) {
  r.Name("TypeHeader").Field("Name", &TypeHeader::Name).Field("Id", &TypeHeader::Id);
}
void DescribeRecord(RecordBuilder<FieldDef>& r) {
  r.Name("FieldDef").Field("Name", &FieldDef::Name).Field("Id", &FieldDef::Id);
}
void DescribeRecord(RecordBuilder<RecordDef>& r) {
  r.Name("RecordDef").Field("Header", &RecordDef::Header).Field("Field", &RecordDef::Field);
}
void DescribeRecord(RecordBuilder<SliceDef>& r) {
  r.Name("SliceDef").Field("Header", &SliceDef::Header).Field("Elem", &SliceDef::Elem);
}
void DescribeRecord(RecordBuilder<ArrayDef>& r) {
  r.Name("ArrayDef")
      .Field("Header", &ArrayDef::Header)
      .Field("Elem", &ArrayDef::Elem)
      .Field("Len", &ArrayDef::Len);
}
void DescribeRecord(RecordBuilder<MapDef>& r) {
  r.Name("MapDef")
      .Field("Header", &MapDef::Header)
      .Field("Key", &MapDef::Key)
      .Field("Elem", &MapDef::Elem);
}
void DescribeRecord(RecordBuilder<SelfEncodedDef>& r) {
  r.Name("SelfEncodedDef").Field("Header", &SelfEncodedDef::Header);
}
// The order of these calls sets the field numbers. A definition holding only MapT, the fourth
// field, is encoded by AppendRecord with a first distance of 4.
void DescribeRecord(RecordBuilder<TypeDefinition>& r) {
  r.Name("TypeDefinition")
      .Field("ArrayT", &TypeDefinition::ArrayT)
      .Field("SliceT", &TypeDefinition::SliceT)
      .Field("StructT", &TypeDefinition::StructT)
      .Field("MapT", &TypeDefinition::MapT)
      .Field("CustomT", &TypeDefinition::CustomT)
      .Field("BinaryT", &TypeDefinition::BinaryT)
      .Field("TextT", &TypeDefinition::TextT);
}

namespace {

// The member record of the self-encoded kinds has no id of its own on the wire; it is known
// here under the first id after the description records.
constexpr int32_t kSelfEncodedDefTypeId = 24;

// Sets kind and name only; elem, key and length stay 0 and the field list empty.
WireType Fixed(WireKind kind, std::string name) {
  WireType t;
  t.kind = kind;
  t.name = std::move(name);
  return t;
}

// A field's position in `fields` is its number on the wire, so the lists passed in must follow the
// order of the matching DescribeRecord.
WireType Record(std::string name, std::vector<WireField> fields) {
  WireType t;
  t.kind = WireKind::kRecord;
  t.name = std::move(name);
  t.fields = std::move(fields);
  return t;
}

// `fixed` is indexed by the id itself, with an unused slot 0 because ids start at 1. `described`
// is indexed by the id minus 16, so its entries must stay in id order.
struct BuiltinTable {
  WireType fixed[9];
  WireType described[9];  // ids 16..24

  BuiltinTable()
      : fixed{{},
              Fixed(WireKind::kBool, "bool"),
              Fixed(WireKind::kInt, "int"),
              Fixed(WireKind::kUint, "uint"),
              Fixed(WireKind::kFloat, "float"),
              Fixed(WireKind::kBytes, "bytes"),
              Fixed(WireKind::kText, "text"),
              Fixed(WireKind::kComplex, "complex"),
              Fixed(WireKind::kInterface, "interface")},
        described{
            Record("TypeDefinition", {{"ArrayT", kArrayDefTypeId},
                                      {"SliceT", kSliceDefTypeId},
                                      {"StructT", kRecordDefTypeId},
                                      {"MapT", kMapDefTypeId},
                                      {"CustomT", kSelfEncodedDefTypeId},
                                      {"BinaryT", kSelfEncodedDefTypeId},
                                      {"TextT", kSelfEncodedDefTypeId}}),
            Record("ArrayDef",
                   {{"Header", kTypeHeaderTypeId}, {"Elem", kIntTypeId}, {"Len", kIntTypeId}}),
            Record("TypeHeader", {{"Name", kTextTypeId}, {"Id", kIntTypeId}}),
            Record("SliceDef", {{"Header", kTypeHeaderTypeId}, {"Elem", kIntTypeId}}),
            Record("RecordDef", {{"Header", kTypeHeaderTypeId}, {"Field", kFieldDefListTypeId}}),
            Record("FieldDef", {{"Name", kTextTypeId}, {"Id", kIntTypeId}}),
            {},
            Record("MapDef",
                   {{"Header", kTypeHeaderTypeId}, {"Key", kIntTypeId}, {"Elem", kIntTypeId}}),
            Record("SelfEncodedDef", {{"Header", kTypeHeaderTypeId}}),
        } {
    // Fills the slot left blank in the initializer, at index 22 - 16 = 6, because neither helper
    // builds a list.
    WireType& list = described[kFieldDefListTypeId - kTypeDefinitionTypeId];
    list.kind = WireKind::kList;
    list.name = "list of FieldDef";
    list.elem = kFieldDefTypeId;
  }
};

// A function-local static is initialized once even when threads race to it, and it lives until
// exit, so pointers into it can be kept.
const BuiltinTable& Builtins() {
  static const BuiltinTable table;
  return table;
}

}  // namespace

// Takes 64 bits so that a large id is compared whole rather than cut down to a valid one. Id 19
// gives described[3], SliceDef; ids 9 to 15 fall between the two ranges and give null.
const WireType* BuiltinWireType(int64_t id) {
  if (id >= kBoolTypeId && id <= kInterfaceTypeId) return &Builtins().fixed[id];
  if (id >= kTypeDefinitionTypeId && id <= kSelfEncodedDefTypeId) {
    return &Builtins().described[id - kTypeDefinitionTypeId];
  }
  return nullptr;
}

// Takes the definition by value so that its names can be moved out. The result carries no id of
// its own: Header.Id is not copied. Element, key and field ids are stored as received, without
// being looked up here.
Result<WireType> WireTypeFromDefinition(TypeDefinition def) {
  // Each has_value() adds 0 or 1, so an empty definition is refused as describing 0 types.
  const int members = def.ArrayT.has_value() + def.SliceT.has_value() + def.StructT.has_value() +
                      def.MapT.has_value() + def.CustomT.has_value() + def.BinaryT.has_value() +
                      def.TextT.has_value();
  if (members != 1) {
    return RecordError("decode: type definition describes " + std::to_string(members) +
                       " types instead of one");
  }
  WireType t;
  if (def.ArrayT) {
    // Must come before the cast below, which would turn -1 into 18446744073709551615.
    if (def.ArrayT->Len < 0) {
      return RecordError("decode: negative array length " + std::to_string(def.ArrayT->Len));
    }
    t.kind = WireKind::kArray;
    t.name = std::move(def.ArrayT->Header.Name);
    t.elem = def.ArrayT->Elem;
    t.length = static_cast<uint64_t>(def.ArrayT->Len);
  } else if (def.SliceT) {
    t.kind = WireKind::kList;
    t.name = std::move(def.SliceT->Header.Name);
    t.elem = def.SliceT->Elem;
  } else if (def.StructT) {
    t.kind = WireKind::kRecord;
    t.name = std::move(def.StructT->Header.Name);
    t.fields.reserve(def.StructT->Field.size());
    // Order is kept because values refer to fields by position.
    for (FieldDef& f : def.StructT->Field) t.fields.push_back({std::move(f.Name), f.Id});
  } else if (def.MapT) {
    t.kind = WireKind::kMap;
    t.name = std::move(def.MapT->Header.Name);
    t.key = def.MapT->Key;
    t.elem = def.MapT->Elem;
  } else {
    // The count above leaves exactly one of these three present, so TextT holds a value when the
    // other two do not. All three become the same kind, and which one it was is not kept.
    SelfEncodedDef& s = def.CustomT ? *def.CustomT : def.BinaryT ? *def.BinaryT : *def.TextT;
    t.kind = WireKind::kSelfEncoded;
    t.name = std::move(s.Header.Name);
  }
  return t;
}

}  // namespace whk
