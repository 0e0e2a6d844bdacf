// Malformed, truncated, oversized and hostile input: each fails with its text, never crashes,
// never allocates what the input merely claims, and leaves the stream usable exactly when
// the failed message was read whole.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rpc/record_codec.h"
#include "rpc/rpc_headers.h"
#include "support/codec_test_util.h"
#include "support/test_records.h"

namespace whk {
namespace {

using testing::EventArgs;
using testing::Wire;

// A record that contains itself through a pointer, the local counterpart of kSelfRecordDefinition:
// both have a field Next of their own type, so a value can nest as deep as its input says.
struct Node {
  int32_t V = 0;
  std::unique_ptr<Node> Next;
};
void DescribeRecord(RecordBuilder<Node>& r) {
  r.Name("Node").Field("V", &Node::V).Field("Next", &Node::Next);
}

// The definitions a sender that reserves no ids writes before its first value of type T.
template <typename T>
std::string DefinitionsOf() {
  // A new registry for each call gives the type T the id 64. That is why the hand-written values
  // below start with FF 80: 64 doubled is 128, sent as a marker for one byte (FF) and the byte 80.
  TypeRegistry registry(false);
  StringSink sink;
  RecordEncoder encoder(sink, registry);
  T zero{};
  // A zero value is enough, as the definitions depend on the type alone.
  EXPECT_FALSE(encoder.Encode(zero));
  // Drop the last message: the value.
  std::string all = sink.data();
  size_t at = 0;
  size_t last = 0;
  // Walks from message to message by their counts, without looking at the contents; `last` trails
  // one message behind `at`.
  while (at < all.size()) {
    last = at;
    ContentReader reader(std::string_view(all).substr(at));
    uint64_t count = 0;
    EXPECT_FALSE(reader.ReadUint(&count));
    // The reader spans the rest of `all`, so all.size() - remaining() is the position just after
    // the count. With 50 bytes in all, a one-byte count of 30 at position 0 leaves 49 remaining,
    // and the next message starts at 50 - 49 + 30 = 31.
    at = all.size() - reader.remaining() + count;
  }
  // `last` is where the value message starts, so what remains is the definitions; a type that
  // needs none gives an empty string.
  return all.substr(0, last);
}

// A message: its count, then the content.
std::string Message(const std::string& content) {
  // The count covers the content and not its own bytes. Taking it from the content keeps the
  // framing right, so that a case built this way fails on what is inside the message.
  std::string out;
  AppendUint(out, content.size());
  return out + content;
}

// A message whose content is written in the test notation.
std::string M(std::string_view content) { return Message(Wire(content)); }

// Gives an empty string when `n` is zero or less.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Stands for the target's type in the table: Decode is a template, and a table row cannot hold a
// type.
enum class Target {
  kArgs,
  kRequest,
  kText,
  kBytes,
  kUint64,
  kIntList,
  kMap,
  kArray,
  kNode,
  kAny,
  kSkip
};

// Decodes into a new local value on each call and drops it, as the callers look at the error
// alone.
Error DecodeInto(RecordDecoder& decoder, Target target) {
  switch (target) {
    case Target::kArgs: {
      EventArgs v;
      return decoder.Decode(&v);
    }
    case Target::kRequest: {
      Request v;
      return decoder.Decode(&v);
    }
    case Target::kText: {
      std::string v;
      return decoder.Decode(&v);
    }
    case Target::kBytes: {
      std::vector<uint8_t> v;
      return decoder.Decode(&v);
    }
    case Target::kUint64: {
      uint64_t v = 0;
      return decoder.Decode(&v);
    }
    case Target::kIntList: {
      std::vector<int64_t> v;
      return decoder.Decode(&v);
    }
    case Target::kMap: {
      std::map<std::string, int64_t> v;
      return decoder.Decode(&v);
    }
    case Target::kArray: {
      std::array<int8_t, 2> v{};
      return decoder.Decode(&v);
    }
    case Target::kNode: {
      Node v;
      return decoder.Decode(&v);
    }
    case Target::kAny: {
      InterfaceValue v;
      return decoder.Decode(&v);
    }
    case Target::kSkip:
      return decoder.Skip();
  }
  // No listed enumerator gets here; the line gives the function a result on every path.
  return Error();
}

struct Case {
  const char* name;
  // The whole stream up to and including the message under test, without the valid one that the
  // test may append.
  std::string input;
  Target target;
  // Empty for a row that has to succeed.
  std::string error;
  bool broken;  // the stream can no longer be read
};

const std::string kRequestDefinition = DefinitionsOf<Request>();
// The count 0A is ten: type id 6 for text (0C), a zero singleton delta, the length 7 and seven
// letters.
const std::string kEventos = Wire(R"(0A 0C 00 07 "eventos")");

// A record type (id 64) named "N" whose one field "Next" is of that same type.
const std::string kSelfRecordDefinition =
    Message(Wire(R"(7F 03 01 01 01 "N" 01 FF 80 00 01 01 01 04 "Next" 01 FF 80 00 00 00)"));

std::vector<Case> Cases() {
  // Here 01 steps to the field Next and opens another record, and 00 closes one: 150 nested
  // records and the outermost need 151 ends. The value is well formed, so only its depth can be
  // the reason to refuse it.
  const std::string deep = Repeat(Wire("01"), 150) + Repeat(Wire("00"), 151);
  std::string list_chain;  // 200 list types, each of the one before: 64 of int, 65 of 64, ...
  for (int id = 64; id < 264; ++id) {
    std::string content;
    // A negative type id marks a definition. For 64 the id is -64, which goes out as 7F: 2 * 63 +
    // 1 = 127.
    AppendInt(content, -id);
    content += Wire("02 01 00");
    // The step to the element field, whose type id follows.
    AppendUint(content, 1);
    // Refers only to a type that is already defined, so the chain cannot fail on an unknown id.
    // Type 263 ends up 200 levels deep.
    AppendInt(content, id == 64 ? 2 : id - 1);
    content += Wire("00 00");
    list_chain += Message(content);
  }
  std::string chain_value;
  // The outermost type, followed by a zero singleton delta and a list count of 0. The value holds
  // no nested data at all, so the depth of the type alone makes it fail.
  AppendInt(chain_value, 263);
  chain_value += Wire("00 00");

  // A first byte above 7F is the negated number of bytes that follow: F7 announces nine, more than
  // 64 bits hold. FB announces five, so FB 02 00 00 00 00 is 2^33, while FB 01 FF FF FF FF is 2^33
  // - 1, passes the size check and fails when the bytes run out. Signed numbers, type ids among
  // them, keep the sign in the lowest bit: 0C is 6 and 13 is -10. Field deltas count from the
  // field before: in Request, 02 reaches the last field and a further 01 runs past it.
  return {
      // The stream's framing.
      {"empty stream", "", Target::kText, "EOF", true},
      {"end inside the count", Wire("FE 01"), Target::kText, "unexpected EOF", true},
      {"end inside the content", Wire("05 0C 00 03"), Target::kText, "unexpected EOF", true},
      {"definition without its value", kRequestDefinition, Target::kRequest, "unexpected EOF",
       true},
      {"definition without its value, skipped", kRequestDefinition, Target::kSkip, "unexpected EOF",
       true},
      {"count of nine bytes", Wire("F7 00 00 00 00 00 00 00 00 01"), Target::kText,
       "record: encoded unsigned integer out of range", true},
      {"count of 2^33", Wire("FB 02 00 00 00 00 0C 00 00"), Target::kText, "invalid message length",
       true},
      {"count of 2^64-1", Wire("F8 FF FF FF FF FF FF FF FF"), Target::kText,
       "invalid message length", true},
      {"count just below 2^33 with three bytes", Wire("FB 01 FF FF FF FF 0C 00 00"), Target::kText,
       "unexpected EOF", true},
      // Numbers inside a message.
      {"empty message", Wire("00"), Target::kText,
       "record: decode: value runs past the end of the message", false},
      {"no singleton delta", M(R"(0C)"), Target::kText,
       "record: decode: value runs past the end of the message", false},
      {"nine-byte number", M(R"(06 00 F7 00)"), Target::kUint64,
       "record: encoded unsigned integer out of range", false},
      {"number past the content", M(R"(06 00 FE)"), Target::kUint64,
       "record: invalid uint data length 2: exceeds input size 0", false},
      {"number past the content, skipped", M(R"(06 00 FD 01)"), Target::kSkip,
       "record: invalid uint data length 3: exceeds input size 1", false},
      {"type id beyond 32 bits", M(R"(FB 01 00 00 00 00)"), Target::kText,
       "record: decode: type id 2147483648 out of range", false},
      // Definitions.
      {"definition of id 10", M(R"(13 00)"), Target::kText, "record: duplicate type received",
       false},
      {"definition of id 63", M(R"(7D 00)"), Target::kText, "record: duplicate type received",
       false},
      {"second definition of one id", kRequestDefinition + kRequestDefinition, Target::kRequest,
       "record: duplicate type received", false},
      {"bytes after the definition", M(R"(FF 81 03 01 02 FF 82 00 00 00 00)"), Target::kText,
       "extra data in buffer", false},
      {"definition of two types", M(R"(7F 02 01 00 01 0C 00 01 01 00 00 00)"), Target::kText,
       "record: decode: type definition describes 2 types instead of one", false},
      {"definition of no type", M(R"(7F 00)"), Target::kText,
       "record: decode: type definition describes 0 types instead of one", false},
      {"header id beyond 32 bits", M(R"(7F 03 01 02 FB 01 00 00 00 00 00 00 00)"), Target::kText,
       "value for \"Id\" out of range", false},
      {"negative array length", M(R"(7F 01 01 00 01 04 01 01 00 00)"), Target::kText,
       "record: decode: negative array length -1", false},
      {"definition field delta past the end", M(R"(7F 08 00)"), Target::kText,
       "record: bad data: field numbers out of bounds", false},
      // Values of unknown or wrong types.
      {"never defined id, into a record", M(R"(FF 8C 00)"), Target::kArgs,
       "record: unknown type id or corrupted data", false},
      {"never defined id, skipped", M(R"(FF 8C 00)"), Target::kSkip,
       "record: unknown type id or corrupted data", false},
      {"never defined id, into text", M(R"(FF 8C 00)"), Target::kText,
       "record: unknown type id or corrupted data", false},
      {"id 0", M(R"(00 00)"), Target::kText, "record: unknown type id or corrupted data", false},
      {"reserved id 9", M(R"(12 00)"), Target::kSkip, "record: unknown type id or corrupted data",
       false},
      {"id between the description records and 64", M(R"(32 00)"), Target::kSkip,
       "record: unknown type id or corrupted data", false},
      {"field of a never defined type",
       M(R"(7F 03 01 01 01 "X" 00 01 01 01 0A "TipoEvento" 01 FF C6 00 00 00)") + M(R"(FF 80 00)"),
       Target::kArgs, "record: unknown type id or corrupted data", false},
      {"unknown field of a never defined type",
       M(R"(7F 03 01 01 01 "X" 00 01 01 01 03 "Zzz" 01 FF C6 00 00 00)") + M(R"(FF 80 00)"),
       Target::kSkip, "record: unknown type id or corrupted data", false},
      {"field without a name",
       M(R"(7F 03 01 01 01 "X" 00 01 01 02 0C 00 00 00)") + M(R"(FF 80 00)"), Target::kArgs,
       "record: empty name for remote field of type X", false},
      // Record values.
      {"field delta past the last field", kRequestDefinition + M(R"(FF 80 03 00)"),
       Target::kRequest, "record: bad data: field numbers out of bounds", false},
      {"second delta past the last field", kRequestDefinition + M(R"(FF 80 02 00 01 05 00)"),
       Target::kRequest, "record: bad data: field numbers out of bounds", false},
      {"field delta past the last field, skipped", kRequestDefinition + M(R"(FF 80 03 00)"),
       Target::kSkip, "record: bad data: field numbers out of bounds", false},
      {"huge field delta", kRequestDefinition + M(R"(FF 80 F8 FF FF FF FF FF FF FF FF 00)"),
       Target::kRequest, "record: bad data: field numbers out of bounds", false},
      // Singletons.
      {"non-zero singleton delta", M(R"(0C 01 00)"), Target::kText,
       "record: decode: corrupted data: non-zero delta for singleton", false},
      {"non-zero singleton delta, skipped", M(R"(0C 01 00)"), Target::kSkip,
       "record: decode: corrupted data: non-zero delta for singleton", false},
      {"text longer than the message", M(R"(0C 00 09 41)"), Target::kText,
       "record: bad text slice length: 9", false},
      {"text longer than the message, skipped", M(R"(0C 00 09 41)"), Target::kSkip,
       "record: bad text slice length: 9", false},
      {"bytes longer than the message", M(R"(0A 00 09 41)"), Target::kBytes,
       "record: bad bytes slice length: 9", false},
      {"huge text length", M(R"(0C 00 F8 7F FF FF FF FF FF FF FF)"), Target::kText,
       "record: bad text slice length: 9223372036854775807", false},
      // Lists, maps, arrays.
      {"huge list count",
       DefinitionsOf<std::vector<int64_t>>() + M(R"(FF 80 00 F8 7F FF FF FF FF FF FF FF)"),
       Target::kIntList, "record: bad list of int64 slice length: 9223372036854775807", false},
      {"huge list count, skipped",
       DefinitionsOf<std::vector<int64_t>>() + M(R"(FF 80 00 F8 7F FF FF FF FF FF FF FF)"),
       Target::kSkip, "record: bad list of int64 slice length: 9223372036854775807", false},
      {"list count above the bytes left",
       DefinitionsOf<std::vector<int64_t>>() + M(R"(FF 80 00 04 02 04)"), Target::kIntList,
       "record: bad list of int64 slice length: 4", false},
      {"huge map count",
       DefinitionsOf<std::map<std::string, int64_t>>() + M(R"(FF 80 00 FC 7F FF FF FF)"),
       Target::kMap, "record: bad map of text to int64 map size: 2147483647", false},
      {"array count unlike its length",
       DefinitionsOf<std::array<int8_t, 2>>() + M(R"(FF 80 00 03 02 02 02)"), Target::kArray,
       "record: decode: array of 2 int8 received with 3 elements instead of 2", false},
      {"array count unlike its length, skipped",
       DefinitionsOf<std::array<int8_t, 2>>() + M(R"(FF 80 00 03 02 02 02)"), Target::kSkip,
       "record: decode: array of 2 int8 received with 3 elements instead of 2", false},
      // Nesting.
      {"self-referring record nested 150 deep, skipped",
       kSelfRecordDefinition + Message(Wire("FF 80") + deep), Target::kSkip,
       "record: decode: value nested too deeply", false},
      {"self-referring record nested 150 deep",
       kSelfRecordDefinition + Message(Wire("FF 80") + deep), Target::kNode,
       "record: decode: value nested too deeply", false},
      {"self-referring record nested 40 deep",
       kSelfRecordDefinition +
           Message(Wire("FF 80") + Repeat(Wire("01"), 40) + Repeat(Wire("00"), 41)),
       Target::kNode, "", false},
      {"200 nested list types", list_chain + Message(chain_value), Target::kSkip,
       "record: decode: type nested too deeply", false},
      // Interface values.
      {"interface of an unknown name", M(R"(10 00 05 "Nope!" 0C 01 00)"), Target::kAny,
       "record: decode: name not registered for interface: \"Nope!\"", false},
      {"interface value past the message", M(R"(10 00 04 "text" 0C 05 00 01)"), Target::kAny,
       "record: bad interface value slice length: 5", false},
      {"interface value past the message, skipped", M(R"(10 00 04 "text" 0C 05 00 01)"),
       Target::kSkip, "record: bad interface value slice length: 5", false},
  };
}

TEST(RecordHostileInput, FailsWithItsTextAndKeepsTheStreamWhenItCan) {
  // The decoders below use the global registry. Without this name the row that decodes an
  // interface value of "text" would stop at the unregistered name and never reach its length
  // check.
  ASSERT_FALSE(TypeRegistry::Global().RegisterName<std::string>("text"));
  // A row marked broken gets no extra message, because those bytes could complete a truncated one:
  // 05 0C 00 03 lacks two content bytes, and anything appended would supply them.
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A stream that can still be read gets one more, valid message.
    MemorySource source(c.broken ? c.input : c.input + kEventos, 3);
    RecordDecoder decoder(source);
    Error error = DecodeInto(decoder, c.target);
    EXPECT_EQ(error.text(), c.error);
    // Tells the two groups of failures apart: trouble with the framing ends the stream, trouble
    // inside a message that was read whole does not.
    EXPECT_EQ(decoder.broken(), c.broken);
    if (c.broken) {
      EXPECT_EQ(decoder.Skip().text(), c.error);  // and so it stays
    } else {
      std::string next;
      Error after = decoder.Decode(&next);
      EXPECT_FALSE(after) << after.text();
      // The appended text is found only if the failed message was consumed to its end, however
      // little of it was decoded.
      EXPECT_EQ(next, "eventos");
    }
  }
}

TEST(RecordHostileInput, DefinitionsStayAfterAFailedRead) {
  // The message after the definition, 04 FF 80 03 00, has count 4, type id 64 and a field delta of
  // 3, which is past the last field of Request.
  MemorySource source(kRequestDefinition + Wire("04 FF 80 03 00") +
                      Wire(R"(07 FF 80 01 03 "a.b" 00)"));
  RecordDecoder decoder(source);
  Request request;
  // One call reads the definition and then the bad value, so the definition is already stored when
  // the value fails.
  EXPECT_EQ(decoder.Decode(&request).text(), "record: bad data: field numbers out of bounds");
  ASSERT_FALSE(decoder.Decode(&request));
  EXPECT_EQ(request.ServiceMethod, "a.b");
}

// Matches record "R" of the test below by field name and kind. The record names differ, which does
// no harm, as fields are matched by their own names.
struct Tagged {
  std::vector<std::string> Tags;
};
void DescribeRecord(RecordBuilder<Tagged>& r) { r.Name("Tagged").Field("Tags", &Tagged::Tags); }

TEST(RecordHostileInput, ALaterDefinitionCanMendAFailedValue) {
  // Record 64 has a field of type 65, which is defined only after the first two values: they
  // fail, the same value after the definition (65: a list of texts) decodes.
  const std::string record = M(R"(7F 03 01 01 01 "R" 00 01 01 01 04 "Tags" 01 FF 82 00 00 00)");
  // Type id 64, a step of 1 to Tags, a list count of 1, a text of length 1, and 00 as the end of
  // the record.
  const std::string value = M(R"(FF 80 01 01 01 "A" 00)");
  // In the definition, FF 81 is type id -65 and 0C is the element type 6, text. The value bytes
  // are identical all three times, so only the definition can change the outcome.
  MemorySource source(record + value + value + M("FF 81 02 01 00 01 0C 00 00") + value);
  RecordDecoder decoder(source);
  Tagged tagged;
  EXPECT_EQ(decoder.Decode(&tagged).text(), "record: unknown type id or corrupted data");
  EXPECT_EQ(decoder.Decode(&tagged).text(), "record: unknown type id or corrupted data");
  // Takes in the definition of 65 and the value after it in one call. This needs the two failures
  // to have left neither a broken stream nor a lasting verdict on record 64.
  ASSERT_FALSE(decoder.Decode(&tagged));
  EXPECT_EQ(tagged.Tags, (std::vector<std::string>{"A"}));
}

TEST(RecordHostileInput, SourceFailuresAreReturnedAndKept) {
  // Delivers the start of one message and then fails, so the error falls where the decoder still
  // waits for content.
  class FailingSource final : public ByteSource {
   public:
    Result<size_t> Read(char* data, size_t size) override {
      if (served_) return Error::New("read: connection reset by peer");
      served_ = true;
      const std::string first = Wire("0A 0C 00 07");
      // The caller may ask for less than is prepared; what does not fit is then lost, as served_
      // is already set.
      const size_t n = std::min(size, first.size());
      std::copy(first.begin(), first.begin() + n, data);
      return n;
    }

   private:
    bool served_ = false;
  };
  FailingSource source;
  RecordDecoder decoder(source);
  std::string text;
  // The source's own text comes through unchanged, without the codec's prefix and not turned into
  // "unexpected EOF".
  EXPECT_EQ(decoder.Decode(&text).text(), "read: connection reset by peer");
  EXPECT_TRUE(decoder.broken());
  // Answered from the error the decoder kept, without asking the source again.
  EXPECT_EQ(decoder.Decode(&text).text(), "read: connection reset by peer");
}

TEST(RecordHostileInput, EncoderRefusesMessagesAtTheSizeLimitAndWritesNothing) {
  StringSink sink;
  RecordEncoder encoder(sink, TypeRegistry::Global(), 16);
  ASSERT_FALSE(encoder.Encode(std::string(12, 'x')));  // 0C 00 0C + 12 bytes = 15
  // Drops the accepted message, so that the checks below see only what the refused one wrote.
  sink.clear();
  // Three bytes of id, delta and length plus 13 make 16, and a size equal to the limit is already
  // too big.
  EXPECT_EQ(encoder.Encode(std::string(13, 'x')).text(), "record: encoder: message too big");
  EXPECT_EQ(sink.data(), "");
  // The encoder checks the size before its first Write, so the sink is not called even with empty
  // data.
  EXPECT_EQ(sink.writes(), 0u);

  // A decoder with the same limit refuses a count of 16.
  MemorySource source(Wire("10") + std::string(16, '\0'));
  RecordDecoder decoder(source, TypeRegistry::Global(),
                        RecordDecoderOptions{.max_message_size = 16});
  std::string text;
  // All 16 content bytes are present, so the refusal comes from the count and not from a short
  // stream.
  EXPECT_EQ(decoder.Decode(&text).text(), "invalid message length");
}

TEST(RecordHostileInput, MessageMemoryGrowsOnlyWithArrivingBytes) {
  // A count just below the limit followed by a few bytes: the decoder reads what arrives and
  // reports the early end; it never reserves the claimed size.
  class CountingSource final : public ByteSource {
   public:
    explicit CountingSource(std::string data) : inner_(std::move(data)) {}
    Result<size_t> Read(char* data, size_t size) override {
      // Records the size asked for and not the size delivered, because the request shows how much
      // room the decoder had made.
      largest_request_ = std::max(largest_request_, size);
      return inner_.Read(data, size);
    }
    size_t largest_request() const { return largest_request_; }

   private:
    MemorySource inner_;
    size_t largest_request_ = 0;
  };
  CountingSource source(Wire("FB 01 FF FF FF FF") + std::string(10000, '\x01'));
  RecordDecoder decoder(source);
  std::string text;
  // The content is read in steps of 4096, 4096 and 8192 bytes. The third step finds only 10000 -
  // 8192 = 1808 bytes, which ends the read.
  EXPECT_EQ(decoder.Decode(&text).text(), "unexpected EOF");
  // The bound is twice the largest of those steps and far below the 2^33 - 1 bytes that the count
  // claims.
  EXPECT_LE(source.largest_request(), 16384u);
}

}  // namespace
}  // namespace whk
