// RecordEncoder: writes typed values to one stream as messages of the record codec.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "rpc/byte_stream.h"
#include "rpc/local_type.h"
#include "rpc/type_registry.h"
#include "rpc/wire_type.h"

namespace whk {

// One per stream. Before the first value of a record, list, array or map type it sends the
// type's definition (and those of the types inside it), once per encoder; then each value
// as one message. Every message goes to the sink in one Write. Does not flush: a buffering
// sink is the caller's to flush. Thread-safe: Encode calls are serialised by an internal
// lock. The sink and the registry must outlive the encoder.
class RecordEncoder {
 public:
  explicit RecordEncoder(ByteSink& sink, TypeRegistry& registry = TypeRegistry::Global(),
                         uint64_t max_message_size = kMaxMessageSize);
  RecordEncoder(const RecordEncoder&) = delete;
  RecordEncoder& operator=(const RecordEncoder&) = delete;

  // Sends `value` (pointers are followed; an absent one fails). A value whose message would
  // reach the size limit fails with "record: encoder: message too big" and writes nothing.
  // Other failures: an interface value whose type has no registered name; the sink's.
  template <typename T>
  [[nodiscard]] Error Encode(const T& value) {
    return Encode(TypeOf<T>(), &value);
  }
  // The same for a value described by `type` at `value`.
  [[nodiscard]] Error Encode(const LocalType& type, const void* value) EXCLUDES(mu_);

 private:
  Error DefineTypes(const LocalType& type) REQUIRES(mu_);

  Mutex mu_;
  ByteSink& sink_;
  TypeRegistry& registry_;
  const uint64_t max_message_size_;
  std::unordered_set<const LocalType*> defined_ GUARDED_BY(mu_);
  std::string buffer_ GUARDED_BY(mu_);
  std::vector<const LocalType*> interface_types_ GUARDED_BY(mu_);
};

}  // namespace whk
