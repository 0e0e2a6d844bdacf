// Local types: how the record codec sees the C++ types that it encodes and decodes.
//
// TypeOf<T>() returns the process-wide description of T. Supported: bool; signed and unsigned
// integers of any width; float and double; std::complex<float|double>; std::string (text);
// std::vector<uint8_t> and std::vector<std::byte> (byte sequences); std::vector<E> (lists);
// std::array<E, N> (fixed-length arrays); std::map and std::unordered_map (maps);
// std::optional, std::unique_ptr and std::shared_ptr (pointers: absent, or sent as the value
// they hold); InterfaceValue; and records: structs for which a DescribeRecord function is
// found by argument-dependent lookup:
//
//   struct Point { int64_t X; std::string Label; std::string Blob; };
//   inline void DescribeRecord(RecordBuilder<Point>& r) {
//     r.Name("Point").Field("X", &Point::X).Field("Label", &Point::Label)
//         .BytesField("Blob", &Point::Blob);  // a std::string that travels as bytes
//   }
//
// A record's encoding covers the fields whose names begin with an upper-case ASCII letter, in
// the order they were described. Descriptions are immutable once built and safe to share
// between threads; they never change after their first use.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace whk {

enum class LocalKind : uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kComplex,
  kText,
  kBytes,
  kRecord,
  kList,
  kArray,
  kMap,
  kPointer,
  kInterface,
};

class LocalType;
using LocalTypeFn = const LocalType& (*)();

// One described field of a record: its name, where it lives in the record, and its type
// (resolved on use, so that records may refer to themselves).
struct LocalField {
  std::string name;
  size_t offset = 0;
  LocalTypeFn type = nullptr;
};

// A value of some local type that owns its storage.
using ValueDeleter = void (*)(void*);
using OwnedValue = std::unique_ptr<void, ValueDeleter>;

// The description of one C++ type. The value operations take pointers to objects of that
// type; each is valid only for the kinds named beside it.
class LocalType {
 public:
  LocalType(const LocalType&) = delete;
  LocalType& operator=(const LocalType&) = delete;
  virtual ~LocalType() = default;

  LocalKind kind() const { return kind_; }
  // A record's declared name (empty for an unnamed record); for other kinds a description
  // such as "int32" or "list of text".
  const std::string& name() const { return name_; }
  // The name for error texts: name(), or "unnamed record".
  std::string_view DisplayName() const;
  // Bytes of storage of a number (of both parts for a complex number).
  size_t width() const { return width_; }
  // Record: the described fields, in order.
  const std::vector<LocalField>& fields() const { return fields_; }
  // List, array, map: the element type; pointer: the type pointed to.
  const LocalType& elem() const { return elem_(); }
  // Map: the key type.
  const LocalType& key() const { return key_(); }
  // Array: the number of elements.
  size_t length() const { return length_; }
  // The type after following pointers.
  const LocalType& Followed() const;
  // True for records, lists, arrays and maps: the kinds that travel with a definition.
  bool NeedsDefinition() const;

  // A fresh value with the type's zero value.
  virtual OwnedValue New() const = 0;
  virtual std::string_view Bytes(const void* value) const;              // text, bytes
  virtual void AssignBytes(void* value, std::string_view bytes) const;  // text, bytes
  virtual size_t Size(const void* value) const;                         // list, map
  virtual const void* At(const void* value, size_t index) const;        // list, array
  virtual void* MutableAt(void* value, size_t index) const;             // array
  virtual void Clear(void* value) const;                                // list, map
  virtual void* Append(void* value) const;  // list: appends a zero element, returns it
  using EntryList = std::vector<std::pair<const void*, const void*>>;
  virtual void Entries(const void* value, EntryList* entries) const;  // map
  virtual void Insert(void* value, void* key, void* elem) const;      // map: moves key, elem in
  virtual const void* Target(const void* value) const;  // pointer: the value held, or null
  virtual void* MakeTarget(void* value) const;          // pointer: the value, made if absent

 protected:
  LocalType() = default;

  LocalKind kind_ = LocalKind::kBool;
  std::string name_;
  size_t width_ = 0;
  size_t length_ = 0;
  std::vector<LocalField> fields_;
  LocalTypeFn elem_ = nullptr;
  LocalTypeFn key_ = nullptr;
};

template <typename T>
const LocalType& TypeOf();

// The description of a std::string whose content travels as a byte sequence, not a text.
const LocalType& StringAsBytes();

// A value that carries its concrete type: absent, or a value of a type that has a name in
// the TypeRegistry. Copies share the held value, which is never changed through them.
class InterfaceValue {
 public:
  InterfaceValue() = default;
  InterfaceValue(const LocalType& type, std::shared_ptr<const void> value)
      : type_(&type), value_(std::move(value)) {}
  template <typename T>
  static InterfaceValue Of(T value) {
    return InterfaceValue(TypeOf<T>(), std::make_shared<const T>(std::move(value)));
  }

  bool has_value() const { return type_ != nullptr; }
  // The concrete type, or null when absent.
  const LocalType* type() const { return type_; }
  const void* get() const { return value_.get(); }
  // The held value when it is a T, else null.
  template <typename T>
  const T* As() const {
    return type_ == &TypeOf<T>() ? static_cast<const T*>(value_.get()) : nullptr;
  }

 private:
  const LocalType* type_ = nullptr;
  std::shared_ptr<const void> value_;
};

namespace detail {
template <typename T>
class LocalTypeImpl;
}

// Collects a record's name and fields inside DescribeRecord. T must be default-constructible.
template <typename T>
class RecordBuilder {
 public:
  RecordBuilder(const RecordBuilder&) = delete;
  RecordBuilder& operator=(const RecordBuilder&) = delete;

  // The record's name as definitions carry it; none for an unnamed record.
  RecordBuilder& Name(std::string name) {
    name_ = std::move(name);
    return *this;
  }
  // A field whose kind follows from its C++ type.
  template <typename M>
  RecordBuilder& Field(std::string name, M T::*member) {
    return Add(std::move(name), member, &TypeOf<M>);
  }
  // A std::string field that travels as a byte sequence.
  RecordBuilder& BytesField(std::string name, std::string T::*member) {
    return Add(std::move(name), member, &StringAsBytes);
  }

 private:
  friend class detail::LocalTypeImpl<T>;
  RecordBuilder() = default;

  template <typename M>
  RecordBuilder& Add(std::string name, M T::*member, LocalTypeFn type) {
    const auto* base = reinterpret_cast<const unsigned char*>(&sample_);
    const auto* at = reinterpret_cast<const unsigned char*>(&(sample_.*member));
    fields_.push_back(LocalField{std::move(name), static_cast<size_t>(at - base), type});
    return *this;
  }

  T sample_{};
  std::string name_;
  std::vector<LocalField> fields_;
};

template <typename T>
concept DescribedRecord = requires(RecordBuilder<T>& builder) {
  DescribeRecord(builder);
};

// The record without a name and without fields.
struct EmptyRecord {
  bool operator==(const EmptyRecord&) const = default;
};
inline void DescribeRecord(RecordBuilder<EmptyRecord>&) {}

namespace detail {

template <typename T>
struct IsComplex : std::false_type {};
template <typename F>
struct IsComplex<std::complex<F>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <typename T>
struct IsArray : std::false_type {};
template <typename E, size_t N>
struct IsArray<std::array<E, N>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <typename T>
struct IsPointer : std::false_type {};
template <typename E>
struct IsPointer<std::optional<E>> : std::true_type {
  using Elem = E;
};
template <typename E>
struct IsPointer<std::unique_ptr<E>> : std::true_type {
  using Elem = E;
};
template <typename E>
struct IsPointer<std::shared_ptr<E>> : std::true_type {
  using Elem = E;
};

template <typename T>
constexpr bool kIsByteVector =
    std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, std::vector<std::byte>>;

template <typename T>
constexpr LocalKind KindOf() {
  if constexpr (std::is_same_v<T, bool>) {
    return LocalKind::kBool;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return LocalKind::kInt;
  } else if constexpr (std::is_integral_v<T>) {
    return LocalKind::kUint;
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return LocalKind::kFloat;
  } else if constexpr (IsComplex<T>::value) {
    return LocalKind::kComplex;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return LocalKind::kText;
  } else if constexpr (kIsByteVector<T>) {
    return LocalKind::kBytes;
  } else if constexpr (IsVector<T>::value) {
    static_assert(!std::is_same_v<T, std::vector<bool>>, "use std::vector<char> for flags");
    return LocalKind::kList;
  } else if constexpr (IsArray<T>::value) {
    return LocalKind::kArray;
  } else if constexpr (IsMap<T>::value) {
    return LocalKind::kMap;
  } else if constexpr (IsPointer<T>::value) {
    return LocalKind::kPointer;
  } else if constexpr (std::is_same_v<T, InterfaceValue>) {
    return LocalKind::kInterface;
  } else {
    static_assert(DescribedRecord<T>, "the record codec has no description of this type");
    return LocalKind::kRecord;
  }
}

std::string NumberName(LocalKind kind, size_t width);

template <typename T>
class LocalTypeImpl final : public LocalType {
 public:
  static constexpr LocalKind kKind = KindOf<T>();

  LocalTypeImpl() {
    kind_ = kKind;
    if constexpr (kKind == LocalKind::kBool) {
      name_ = "bool";
    } else if constexpr (kKind == LocalKind::kInt || kKind == LocalKind::kUint ||
                         kKind == LocalKind::kFloat || kKind == LocalKind::kComplex) {
      width_ = sizeof(T);
      name_ = NumberName(kKind, sizeof(T));
    } else if constexpr (kKind == LocalKind::kText) {
      name_ = "text";
    } else if constexpr (kKind == LocalKind::kBytes) {
      name_ = "bytes";
    } else if constexpr (kKind == LocalKind::kList) {
      elem_ = &TypeOf<typename T::value_type>;
      name_ = "list of " + std::string(elem().DisplayName());
    } else if constexpr (kKind == LocalKind::kArray) {
      elem_ = &TypeOf<typename T::value_type>;
      length_ = std::tuple_size_v<T>;
      name_ = "array of " + std::to_string(length_) + " " + std::string(elem().DisplayName());
    } else if constexpr (kKind == LocalKind::kMap) {
      key_ = &TypeOf<typename T::key_type>;
      elem_ = &TypeOf<typename T::mapped_type>;
      name_ =
          "map of " + std::string(key().DisplayName()) + " to " + std::string(elem().DisplayName());
    } else if constexpr (kKind == LocalKind::kPointer) {
      elem_ = &TypeOf<typename IsPointer<T>::Elem>;
    } else if constexpr (kKind == LocalKind::kInterface) {
      name_ = "interface";
    } else {
      RecordBuilder<T> builder;
      DescribeRecord(builder);
      name_ = std::move(builder.name_);
      for (LocalField& field : builder.fields_) {
        if (!field.name.empty() && field.name[0] >= 'A' && field.name[0] <= 'Z') {
          fields_.push_back(std::move(field));
        }
      }
    }
  }

  OwnedValue New() const override {
    return OwnedValue(
        new T(), +[](void* p) { delete static_cast<T*>(p); });
  }

  std::string_view Bytes(const void* value) const override {
    if constexpr (kKind == LocalKind::kText || kKind == LocalKind::kBytes) {
      const T& v = *static_cast<const T*>(value);
      return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
    } else {
      return LocalType::Bytes(value);
    }
  }
  void AssignBytes(void* value, std::string_view bytes) const override {
    if constexpr (kKind == LocalKind::kText) {
      static_cast<T*>(value)->assign(bytes);
    } else if constexpr (kKind == LocalKind::kBytes) {
      using E = typename T::value_type;
      const auto* p = reinterpret_cast<const E*>(bytes.data());
      static_cast<T*>(value)->assign(p, p + bytes.size());
    } else {
      LocalType::AssignBytes(value, bytes);
    }
  }
  size_t Size(const void* value) const override {
    if constexpr (kKind == LocalKind::kList || kKind == LocalKind::kMap) {
      return static_cast<const T*>(value)->size();
    } else {
      return LocalType::Size(value);
    }
  }
  const void* At(const void* value, size_t index) const override {
    if constexpr (kKind == LocalKind::kList || kKind == LocalKind::kArray) {
      return &(*static_cast<const T*>(value))[index];
    } else {
      return LocalType::At(value, index);
    }
  }
  void* MutableAt(void* value, size_t index) const override {
    if constexpr (kKind == LocalKind::kArray) {
      return &(*static_cast<T*>(value))[index];
    } else {
      return LocalType::MutableAt(value, index);
    }
  }
  void Clear(void* value) const override {
    if constexpr (kKind == LocalKind::kList || kKind == LocalKind::kMap) {
      static_cast<T*>(value)->clear();
    } else {
      LocalType::Clear(value);
    }
  }
  void* Append(void* value) const override {
    if constexpr (kKind == LocalKind::kList) {
      return &static_cast<T*>(value)->emplace_back();
    } else {
      return LocalType::Append(value);
    }
  }
  void Entries(const void* value, EntryList* entries) const override {
    if constexpr (kKind == LocalKind::kMap) {
      for (const auto& [k, v] : *static_cast<const T*>(value)) entries->emplace_back(&k, &v);
    } else {
      LocalType::Entries(value, entries);
    }
  }
  void Insert(void* value, void* key, void* elem) const override {
    if constexpr (kKind == LocalKind::kMap) {
      static_cast<T*>(value)->insert_or_assign(
          std::move(*static_cast<typename T::key_type*>(key)),
          std::move(*static_cast<typename T::mapped_type*>(elem)));
    } else {
      LocalType::Insert(value, key, elem);
    }
  }
  const void* Target(const void* value) const override {
    if constexpr (kKind == LocalKind::kPointer) {
      const T& p = *static_cast<const T*>(value);
      return p ? static_cast<const void*>(&*p) : nullptr;
    } else {
      return LocalType::Target(value);
    }
  }
  void* MakeTarget(void* value) const override {
    if constexpr (kKind == LocalKind::kPointer) {
      T& p = *static_cast<T*>(value);
      using E = typename IsPointer<T>::Elem;
      if (!p) {
        if constexpr (std::is_same_v<T, std::optional<E>>) {
          p.emplace();
        } else if constexpr (std::is_same_v<T, std::unique_ptr<E>>) {
          p = std::make_unique<E>();
        } else {
          p = std::make_shared<E>();
        }
      }
      return &*p;
    } else {
      return LocalType::MakeTarget(value);
    }
  }
};

}  // namespace detail

template <typename T>
const LocalType& TypeOf() {
  static const detail::LocalTypeImpl<T> type;
  return type;
}

}  // namespace whk
