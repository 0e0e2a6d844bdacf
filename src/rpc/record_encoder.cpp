#include "rpc/record_encoder.h"

#include "rpc/record_errors.h"
#include "rpc/record_number.h"
#include "rpc/value_encoding.h"

namespace whk {

RecordEncoder::RecordEncoder(ByteSink& sink, TypeRegistry& registry, uint64_t max_message_size)
    : sink_(sink), registry_(registry), max_message_size_(max_message_size) {}

Error RecordEncoder::Encode(const LocalType& declared, const void* value) {
  MutexLock lock(mu_);
  const LocalType* type = &declared;
  while (type->kind() == LocalKind::kPointer) {
    value = type->Target(value);
    if (value == nullptr) return AbsentValueError();
    type = &type->elem();
  }

  // The message is built behind room for the longest count, so that count and content leave
  // in one write.
  buffer_.assign(kMaxUintSize, '\0');
  interface_types_.clear();
  const int32_t fixed = FixedTypeId(*type);
  AppendInt(buffer_, fixed != 0 ? fixed : registry_.IdOf(*type));
  EncodeContext context{&registry_, &interface_types_};
  WHK_RETURN_IF_ERROR(AppendTopLevelValue(*type, value, buffer_, context));
  const uint64_t size = buffer_.size() - kMaxUintSize;
  if (size >= max_message_size_) {
    buffer_ = std::string();
    return MessageTooBigError();
  }

  WHK_RETURN_IF_ERROR(DefineTypes(*type));
  for (const LocalType* t : interface_types_) WHK_RETURN_IF_ERROR(DefineTypes(*t));

  const size_t n = PutUintBefore(buffer_.data() + kMaxUintSize, size);
  Error error = sink_.Write(std::string_view(buffer_).substr(kMaxUintSize - n));
  if (buffer_.capacity() > 64 * 1024) buffer_ = std::string();
  return error;
}

// Sends the definitions `type` still needs on this stream: its own, then depth first those
// of its components. Each type at most once.
Error RecordEncoder::DefineTypes(const LocalType& type) {
  if (!type.NeedsDefinition() || defined_.contains(&type)) return Error();
  const TypeRegistry::Definition& def = registry_.Define(type);
  if (def.message.size() >= max_message_size_) return MessageTooBigError();
  WHK_RETURN_IF_ERROR(sink_.Write(def.message));
  defined_.insert(&type);
  for (const LocalType* component : def.components) WHK_RETURN_IF_ERROR(DefineTypes(*component));
  return Error();
}

}  // namespace whk
