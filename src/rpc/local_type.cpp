/*
 * Holds the parts of a type description that do not depend on the C++ type: names for error texts,
 * pointer following, and the defaults of the value operations. LocalTypeImpl overrides those
 * operations and falls back to these defaults for kinds that lack them, which ends the process. It
 * also defines the one description that TypeOf cannot give, a std::string treated as bytes.
 */
#include "rpc/local_type.h"

#include <cstdlib>

namespace whk {

std::string_view LocalType::DisplayName() const {
  // Pointer descriptions leave name_ empty, so the name comes from the type pointed to, through
  // any depth: an optional of unique_ptr<int32_t> shows as "int32".
  if (kind_ == LocalKind::kPointer) return elem().DisplayName();
  if (kind_ == LocalKind::kRecord && name_.empty()) return "unnamed record";
  return name_;
}

const LocalType& LocalType::Followed() const {
  const LocalType* t = this;
  while (t->kind_ == LocalKind::kPointer) t = &t->elem();
  return *t;
}

bool LocalType::NeedsDefinition() const {
  return kind_ == LocalKind::kRecord || kind_ == LocalKind::kList || kind_ == LocalKind::kArray ||
         kind_ == LocalKind::kMap;
}

// The operations below are reached only through a kind that does not offer them: a fault in
// the codec itself, never a consequence of input.
std::string_view LocalType::Bytes(const void*) const { std::abort(); }
void LocalType::AssignBytes(void*, std::string_view) const { std::abort(); }
size_t LocalType::Size(const void*) const { std::abort(); }
const void* LocalType::At(const void*, size_t) const { std::abort(); }
void* LocalType::MutableAt(void*, size_t) const { std::abort(); }
void LocalType::Clear(void*) const { std::abort(); }
void* LocalType::Append(void*) const { std::abort(); }
void LocalType::Entries(const void*, EntryList*) const { std::abort(); }
void LocalType::Insert(void*, void*, void*) const { std::abort(); }
const void* LocalType::Target(const void*) const { std::abort(); }
void* LocalType::MakeTarget(void*) const { std::abort(); }

namespace detail {

// `width` is in bytes and the name in bits: 4 gives "int32". A complex number counts both parts,
// so std::complex<double> with 16 bytes is "complex128".
std::string NumberName(LocalKind kind, size_t width) {
  switch (kind) {
    case LocalKind::kInt:
      return "int" + std::to_string(width * 8);
    case LocalKind::kUint:
      return "uint" + std::to_string(width * 8);
    case LocalKind::kFloat:
      return "float" + std::to_string(width * 8);
    case LocalKind::kComplex:
      return "complex" + std::to_string(width * 8);
    default:
      return "number";
  }
}

namespace {

// A std::string holding a byte sequence.
class StringBytesType final : public LocalType {
 public:
  // Same kind and name as the byte vectors, so only the storage differs.
  StringBytesType() {
    kind_ = LocalKind::kBytes;
    name_ = "bytes";
  }
  OwnedValue New() const override {
    return OwnedValue(
        new std::string(), +[](void* p) { delete static_cast<std::string*>(p); });
  }
  std::string_view Bytes(const void* value) const override {
    return *static_cast<const std::string*>(value);
  }
  void AssignBytes(void* value, std::string_view bytes) const override {
    static_cast<std::string*>(value)->assign(bytes);
  }
};

}  // namespace
}  // namespace detail

const LocalType& StringAsBytes() {
  // Built once, at the first call, and the same object ever after. Its address differs from
  // TypeOf<std::string>(), so InterfaceValue::As<std::string>() returns null for a value carrying
  // this type.
  static const detail::StringBytesType type;
  return type;
}

}  // namespace whk
