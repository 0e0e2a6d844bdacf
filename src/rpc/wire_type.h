// Type ids, the records that describe types on the wire, and a decoder's view of a type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "rpc/local_type.h"

namespace whk {

// Ids of the kinds that are never defined.
inline constexpr int32_t kBoolTypeId = 1;
inline constexpr int32_t kIntTypeId = 2;
inline constexpr int32_t kUintTypeId = 3;
inline constexpr int32_t kFloatTypeId = 4;
inline constexpr int32_t kBytesTypeId = 5;
inline constexpr int32_t kTextTypeId = 6;
inline constexpr int32_t kComplexTypeId = 7;
inline constexpr int32_t kInterfaceTypeId = 8;
// Ids of the description records, known to both sides and never defined on the wire.
inline constexpr int32_t kTypeDefinitionTypeId = 16;
inline constexpr int32_t kArrayDefTypeId = 17;
inline constexpr int32_t kTypeHeaderTypeId = 18;
inline constexpr int32_t kSliceDefTypeId = 19;
inline constexpr int32_t kRecordDefTypeId = 20;
inline constexpr int32_t kFieldDefTypeId = 21;
inline constexpr int32_t kFieldDefListTypeId = 22;
inline constexpr int32_t kMapDefTypeId = 23;
// The first id that definitions give; ids below it cannot be defined.
inline constexpr int32_t kFirstDefinedTypeId = 64;
// The two ids this process gives the same types in every run.
inline constexpr int32_t kResponseTypeId = 64;
inline constexpr int32_t kEmptyRecordTypeId = 65;

// A message's byte count must stay below this in both directions.
inline constexpr uint64_t kMaxMessageSize = uint64_t{1} << 33;
// How deeply a received value (or type) may nest before the decoder refuses it. Guards the
// stack against self-referring types filled with deep values.
inline constexpr int kMaxNestingDepth = 100;

// The description records. Member and field order is the wire's field numbering.
struct TypeHeader {
  std::string Name;
  int32_t Id = 0;
};
struct FieldDef {
  std::string Name;
  int32_t Id = 0;
};
struct RecordDef {
  TypeHeader Header;
  std::vector<FieldDef> Field;
};
struct SliceDef {
  TypeHeader Header;
  int32_t Elem = 0;
};
struct ArrayDef {
  TypeHeader Header;
  int32_t Elem = 0;
  int64_t Len = 0;
};
struct MapDef {
  TypeHeader Header;
  int32_t Key = 0;
  int32_t Elem = 0;
};
// The member record of the three self-encoded kinds.
struct SelfEncodedDef {
  TypeHeader Header;
};
// Exactly one member is present.
struct TypeDefinition {
  std::optional<ArrayDef> ArrayT;
  std::optional<SliceDef> SliceT;
  std::optional<RecordDef> StructT;
  std::optional<MapDef> MapT;
  std::optional<SelfEncodedDef> CustomT;
  std::optional<SelfEncodedDef> BinaryT;
  std::optional<SelfEncodedDef> TextT;
};

void DescribeRecord(RecordBuilder<TypeHeader>& r);
void DescribeRecord(RecordBuilder<FieldDef>& r);
void DescribeRecord(RecordBuilder<RecordDef>& r);
void DescribeRecord(RecordBuilder<SliceDef>& r);
void DescribeRecord(RecordBuilder<ArrayDef>& r);
void DescribeRecord(RecordBuilder<MapDef>& r);
void DescribeRecord(RecordBuilder<SelfEncodedDef>& r);
void DescribeRecord(RecordBuilder<TypeDefinition>& r);

enum class WireKind : uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kBytes,
  kText,
  kComplex,
  kInterface,
  kArray,
  kList,
  kRecord,
  kMap,
  kSelfEncoded,
};

struct WireField {
  std::string name;
  int32_t id = 0;
};

// A type as the sending side described it. Immutable once stored.
struct WireType {
  WireKind kind = WireKind::kBool;
  std::string name;
  int32_t elem = 0;               // list, array, map
  int32_t key = 0;                // map
  uint64_t length = 0;            // array
  std::vector<WireField> fields;  // record
};

// The types both sides know without a definition (ids 1..8 and the description records), or
// null for any other id.
const WireType* BuiltinWireType(int64_t id);

// Checks a received definition (exactly one member; an array length of 0 or more) and keeps
// what decoding needs.
Result<WireType> WireTypeFromDefinition(TypeDefinition definition);

}  // namespace whk
