// The error texts of the record codec. Every text except InvalidMessageLength,
// ExtraDataInBuffer and ValueOutOfRange starts with kRecordErrorPrefix.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace whk {

inline constexpr std::string_view kRecordErrorPrefix = "record: ";

// The texts a decoder returns when its stream ends: at a message boundary, and inside a
// message (or between definitions and their value).
inline constexpr std::string_view kEndOfStreamText = "EOF";
inline constexpr std::string_view kUnexpectedEndText = "unexpected EOF";

// kRecordErrorPrefix followed by `text`.
Error RecordError(std::string_view text);

Error EndOfStreamError();
Error UnexpectedEndError();
// True for the error a decoder returns at a clean end of its stream.
bool IsEndOfStream(const Error& error);
// True for the error a decoder returns when its stream ends inside a message.
bool IsUnexpectedEnd(const Error& error);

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
