/*
 * Turns a byte stream into typed values, one length-prefixed message at a time. Read takes a whole
 * message into message_ and looks at its type id: a negative id brings a definition, which is
 * stored in values_ before the loop goes on, and any other id brings the value and ends the loop.
 * Failures of the stream itself pass through Fail, which keeps the error in fatal_ for later
 * reads; a failure in a message's content is returned and not kept.
 */
#include "rpc/record_decoder.h"

#include <algorithm>
#include <climits>

#include "rpc/record_errors.h"
#include "rpc/record_number.h"

namespace whk {

namespace {
// Message memory above this is given back after the message, so that one large message does
// not pin its buffer for the stream's life.
constexpr size_t kKeptMessageCapacity = 64 * 1024;
}  // namespace

RecordDecoder::RecordDecoder(ByteSource& source, const TypeRegistry& registry,
                             RecordDecoderOptions options)
    : reader_(source, options.buffer_size),
      values_(registry, options.max_depth),
      max_message_size_(options.max_message_size) {}

Error RecordDecoder::Decode(const LocalType& type, void* target) { return Read(&type, target); }

Error RecordDecoder::Skip() { return Read(nullptr, nullptr); }

Error RecordDecoder::Fail(Error error) {
  fatal_ = std::move(error);
  return fatal_;
}

Error RecordDecoder::Read(const LocalType* type, void* target) {
  if (fatal_) return fatal_;
  bool after_definition = false;
  for (;;) {
    WHK_RETURN_IF_ERROR(ReadMessage(after_definition));
    ContentReader content(message_);
    int64_t id = 0;
    Error error = content.ReadInt(&id);
    // The bounds are symmetric so that -id below fits 32 bits as well; 2147483648 and -2147483648
    // are both refused.
    if (!error && (id > INT32_MAX || id < -int64_t{INT32_MAX})) {
      error = RecordError("decode: type id " + std::to_string(id) + " out of range");
    }
    if (!error && id < 0) {
      error = values_.Define(-id, content);
      if (!error) {
        after_definition = true;
        continue;
      }
    } else if (!error) {
      error = values_.DecodeValue(id, content, type, target);
    }
    if (message_.capacity() > kKeptMessageCapacity) message_ = std::string();
    return error;
  }
}

Error RecordDecoder::ReadMessage(bool after_definition) {
  char first = 0;
  Result<size_t> got = reader_.ReadFull(&first, 1);
  if (!got.ok()) return Fail(got.error());
  if (*got == 0) return Fail(after_definition ? UnexpectedEndError() : EndOfStreamError());

  uint64_t count = static_cast<uint8_t>(first);
  if (count > 0x7F) {
    // The first byte is the negated number of bytes that follow: 0xFE is 256 - 2, so two bytes
    // follow, highest first.
    const size_t n = 256 - count;
    if (n > 8) return Fail(UintOutOfRangeError());
    char bytes[8];
    got = reader_.ReadFull(bytes, n);
    if (!got.ok()) return Fail(got.error());
    if (*got < n) return Fail(UnexpectedEndError());
    count = 0;
    for (size_t i = 0; i < n; ++i) count = (count << 8) | static_cast<uint8_t>(bytes[i]);
  }
  if (count >= max_message_size_) return Fail(InvalidMessageLengthError());

  // Grow with the bytes that arrive, never to what the count merely claims.
  message_.clear();
  while (message_.size() < count) {
    const size_t have = message_.size();
    // A long message is read in steps of 4096, 4096, 8192, 16384 and so on, until the rest is
    // smaller.
    const size_t step = std::min<uint64_t>(count - have, std::max<size_t>(have, 4096));
    message_.resize(have + step);
    got = reader_.ReadFull(message_.data() + have, step);
    if (!got.ok()) return Fail(got.error());
    if (*got < step) return Fail(UnexpectedEndError());
  }
  return Error();
}

}  // namespace whk
