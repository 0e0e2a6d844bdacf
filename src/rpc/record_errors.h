// The error texts of the record codec. Every text except InvalidMessageLength,
// ExtraDataInBuffer and ValueOutOfRange starts with kRecordErrorPrefix.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/end_of_stream.h"
#include "base/error.h"

namespace whk {

inline constexpr std::string_view kRecordErrorPrefix = "record: ";

// kRecordErrorPrefix followed by `text`.
Error RecordError(std::string_view text);

// A decoder's stream ended at a message boundary (EndOfStream(), "EOF"), or inside a message
// or between definitions and their value (UnexpectedEndOfStream(), "unexpected EOF"); see
// base/end_of_stream.h for the tests IsEndOfStream and IsUnexpectedEndOfStream.
Error EndOfStreamError();
Error UnexpectedEndError();

Error UintOutOfRangeError();
Error UintDataLengthError(uint64_t announced, uint64_t available);
Error InvalidMessageLengthError();
Error MessageTooBigError();
// Encoding an absent pointer anywhere but in a record field.
Error AbsentValueError();
Error DuplicateTypeError();
Error ExtraDataInBufferError();
Error UnknownTypeIdError();
Error FieldNumbersOutOfBoundsError();
Error NonZeroSingletonDeltaError();
Error BadSliceLengthError(std::string_view type, uint64_t count);
Error EmptyFieldNameError(std::string_view wire_type);
Error WrongFieldTypeError(std::string_view local_type, std::string_view wire_record,
                          std::string_view field);
Error NoFieldsMatchedError(std::string_view local_record);
Error WantRecordError(std::string_view local_record);
Error IncompatibleKindsError(std::string_view local_type, std::string_view wire_type);
Error ValueOutOfRangeError(std::string_view name);

}  // namespace whk
