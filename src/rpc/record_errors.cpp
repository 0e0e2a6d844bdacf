/*
 * Builds Error values for the record codec's encoder and decoder. Most functions pass their text
 * to RecordError, which puts the common prefix in front; those that call Error::New directly give
 * a text without it. The two end-of-stream functions hand on the shared errors of the base
 * library, so that its tests for them still recognise the result.
 */
#include "rpc/record_errors.h"

#include <string>

namespace whk {

Error RecordError(std::string_view text) {
  std::string s(kRecordErrorPrefix);
  s.append(text);
  return Error::New(std::move(s));
}

Error EndOfStreamError() { return EndOfStream(); }
Error UnexpectedEndError() { return UnexpectedEndOfStream(); }

Error UintOutOfRangeError() { return RecordError("encoded unsigned integer out of range"); }

// For a number that starts with FE at the end of its message, 2 bytes are announced and 0
// available: "record: invalid uint data length 2: exceeds input size 0".
Error UintDataLengthError(uint64_t announced, uint64_t available) {
  return RecordError("invalid uint data length " + std::to_string(announced) +
                     ": exceeds input size " + std::to_string(available));
}

Error InvalidMessageLengthError() { return Error::New("invalid message length"); }
Error MessageTooBigError() { return RecordError("encoder: message too big"); }
Error AbsentValueError() { return RecordError("encoder: cannot encode an absent value"); }
Error DuplicateTypeError() { return RecordError("duplicate type received"); }
Error ExtraDataInBufferError() { return Error::New("extra data in buffer"); }
Error UnknownTypeIdError() { return RecordError("unknown type id or corrupted data"); }
Error FieldNumbersOutOfBoundsError() {
  return RecordError("bad data: field numbers out of bounds");
}

Error NonZeroSingletonDeltaError() {
  return RecordError("decode: corrupted data: non-zero delta for singleton");
}

// The type's name goes into the middle of the text: "text" and 9 give "record: bad text slice
// length: 9".
Error BadSliceLengthError(std::string_view type, uint64_t count) {
  return RecordError("bad " + std::string(type) + " slice length: " + std::to_string(count));
}

Error EmptyFieldNameError(std::string_view wire_type) {
  return RecordError("empty name for remote field of type " + std::string(wire_type));
}

Error WrongFieldTypeError(std::string_view local_type, std::string_view wire_record,
                          std::string_view field) {
  return RecordError("wrong type (" + std::string(local_type) + ") for received field " +
                     std::string(wire_record) + "." + std::string(field));
}

Error NoFieldsMatchedError(std::string_view local_record) {
  return RecordError("type mismatch: no fields matched compiling decoder for " +
                     std::string(local_record));
}

Error WantRecordError(std::string_view local_record) {
  return RecordError("type mismatch in decoder: want struct type " + std::string(local_record) +
                     "; got non-struct");
}

Error IncompatibleKindsError(std::string_view local_type, std::string_view wire_type) {
  return RecordError("decoding into local type " + std::string(local_type) +
                     ", received remote type " + std::string(wire_type));
}

// Used for fields of values, such as "S", and for fields of a definition, such as "Id". The name
// is quoted and the text has no prefix.
Error ValueOutOfRangeError(std::string_view name) {
  return Error::New("value for \"" + std::string(name) + "\" out of range");
}

}  // namespace whk
