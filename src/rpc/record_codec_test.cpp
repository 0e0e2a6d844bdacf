// The record codec against the byte-exact examples of the host link, in both directions,
// and the rules for definitions and type ids.
#include "rpc/record_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpc_headers.h"
#include "support/codec_test_util.h"
#include "support/test_records.h"

namespace whk {
namespace {

using testing::EventArgs;
using testing::HexOf;
using testing::MysqlConfig;
using testing::Wire;

// Compares encoded messages byte for byte with hex examples, decodes such examples again, and
// checks how type ids and definitions are handed out. A message is a count of the bytes that
// follow, then a type id, negative for a definition and positive for a value. StreamWriter keeps
// one encoder per stream but empties the sink before each send, so a test sees just what that send
// added. Ids come from the registry, while the memory of definitions already sent belongs to the
// stream, which is why the tests pick the two separately.
const char kArgsDefinition[] =
    R"(5A FF 81 03 01 01 0F "EventPluginArgs" 01 FF 82 00 01 04 01 11 "TipoProcesamiento" 01 0C
       00 01 0A "TipoEvento" 01 0C 00 01 06 "Evento" 01 0A 00 01 08 "IDEvento" 01 0C 00 00 00)";
// An id is sent as a signed number: twice the value, or for a negative one twice its complement
// plus one. So 7F is 127, id -64, and FF 80 is 128, id 64. A number of 128 or more is preceded by
// a length byte, FF when one byte follows.
const char kRequestDefinition[] =
    R"(2E 7F 03 01 01 07 "Request" 01 FF 80 00 01 02 01 0D "ServiceMethod" 01 0C 00 01 03 "Seq"
       01 06 00 00 00)";
const char kResponseDefinition[] =
    R"(39 7F 03 01 01 08 "Response" 01 FF 80 00 01 03 01 0D "ServiceMethod" 01 0C 00 01 03 "Seq"
       01 06 00 01 05 "Error" 01 0C 00 00 00)";
const char kEmptyRecordDefinition[] = "0A FF 81 03 01 02 FF 82 00 00 00";
// Id 65 followed directly by the zero that ends a record, as there are no fields to send.
const char kEmptyRecordValue[] = "03 FF 82 00";
const char kEmptyBytesReply[] = "03 0A 00 00";

// No field is empty, so in the encoded value each one follows its neighbour with a step of 01.
const EventArgs kArgsABC7{"A", "B", "{}", "7"};

// Encodes each value with one encoder (one stream) and returns what the stream carried.
class StreamWriter {
 public:
  explicit StreamWriter(TypeRegistry& registry) : encoder_(sink_, registry) {}
  template <typename T>
  std::string Send(const T& value) {
    // Clears the bytes only. The encoder still knows which types it has defined, so a repeated
    // type yields the value message alone.
    sink_.clear();
    Error error = encoder_.Encode(value);
    // An ASSERT would not compile here, because it returns without a value from a function that
    // must return a string.
    EXPECT_FALSE(error) << error.text();
    return sink_.data();
  }
  // Sends a string under the bytes id instead of the text id: an empty one becomes 03 0A 00 00,
  // where Send would give 03 0C 00 00.
  std::string SendBytes(const std::string& bytes) {
    sink_.clear();
    Error error = encoder_.Encode(StringAsBytes(), &bytes);
    EXPECT_FALSE(error) << error.text();
    return sink_.data();
  }
  RecordEncoder& encoder() { return encoder_; }
  StringSink& sink() { return sink_; }

 private:
  // Must stay declared before encoder_, which is constructed on it; members are built in this
  // order and destroyed in reverse.
  StringSink sink_;
  RecordEncoder encoder_;
};

TEST(RecordCodecExamples, HostCallBytesAreEncodedExactly) {
  // The host's registry reserves nothing: Request takes 64, EventPluginArgs 65.
  TypeRegistry host(false);
  StreamWriter stream(host);
  // The count 1B is 27: two bytes of id, the step 01, the length 16 (22), 22 characters and the
  // closing 00. Seq is 0 and therefore not sent.
  EXPECT_EQ(
      HexOf(stream.Send(Request{"Plugin.PostEventoMySql", 0})),
      HexOf(Wire(kRequestDefinition) + Wire(R"(1B FF 80 01 16 "Plugin.PostEventoMySql" 00)")));
  EXPECT_EQ(
      HexOf(stream.Send(kArgsABC7)),
      HexOf(Wire(kArgsDefinition) + Wire(R"(10 FF 82 01 01 41 01 01 42 01 02 7B 7D 01 01 37 00)")));
  // The second call carries no definitions.
  EXPECT_EQ(HexOf(stream.Send(Request{"Plugin.PostEventoMySql", 1})),
            HexOf(Wire(R"(1D FF 80 01 16 "Plugin.PostEventoMySql" 01 01 00)")));
  // Field numbers are sent as steps from the last field sent. With the first and third empty, 02
  // leads to field 2 ("B") and another 02 to field 4 ("7").
  EXPECT_EQ(HexOf(stream.Send(EventArgs{"", "B", "", "7"})),
            HexOf(Wire("09 FF 82 02 01 42 02 01 37 00")));
  // The count does not include itself: 5A is 90, plus its own byte makes 91.
  EXPECT_EQ(Wire(kArgsDefinition).size(), 91u);
  EXPECT_EQ(Wire(kRequestDefinition).size(), 47u);
}

TEST(RecordCodecExamples, HostCallBytesAreDecoded) {
  MemorySource source(
      Wire(kRequestDefinition) + Wire(R"(1B FF 80 01 16 "Plugin.PostEventoMySql" 00)") +
          Wire(kArgsDefinition) + Wire("10 FF 82 01 01 41 01 01 42 01 02 7B 7D 01 01 37 00") +
          Wire(R"(1D FF 80 01 16 "Plugin.PostEventoMySql" 01 01 00)") +
          Wire("09 FF 82 02 01 42 02 01 37 00"),
      3);
  RecordDecoder decoder(source);
  Request request;
  // One Decode call takes in the definition and the value after it, so the caller never sees
  // definitions as separate results.
  ASSERT_FALSE(decoder.Decode(&request));
  EXPECT_EQ(request, (Request{"Plugin.PostEventoMySql", 0}));
  EventArgs args;
  ASSERT_FALSE(decoder.Decode(&args));
  EXPECT_EQ(args, kArgsABC7);
  Request second;
  ASSERT_FALSE(decoder.Decode(&second));
  EXPECT_EQ(second, (Request{"Plugin.PostEventoMySql", 1}));
  EventArgs partial;
  ASSERT_FALSE(decoder.Decode(&partial));
  EXPECT_EQ(partial, (EventArgs{"", "B", "", "7"}));
  // All four values are consumed, so a further call must report the end of the stream and not a
  // damaged message.
  Error end = decoder.Decode(&request);
  EXPECT_TRUE(IsEndOfStream(end)) << end.text();
}

TEST(RecordCodecExamples, PluginReplyBytesAreEncodedExactly) {
  TypeRegistry registry;
  StreamWriter stream(registry);
  const std::string call = "Plugin.PostEventoMySql";
  // First reply on a stream: the Response definition (id 64), the header, the empty bytes.
  std::string first = stream.Send(Response{call, 0, ""});
  // A reply is two messages, header and then body, even when the body is empty.
  first += stream.SendBytes("");
  EXPECT_EQ(HexOf(first),
            HexOf(Wire(kResponseDefinition) +
                  Wire(R"(1B FF 80 01 16 "Plugin.PostEventoMySql" 00)") + Wire(kEmptyBytesReply)));
  // 58 bytes of definition, 28 of header and 4 of empty bytes.
  EXPECT_EQ(first.size(), 90u);
  // Second reply: no definition.
  EXPECT_EQ(
      HexOf(stream.Send(Response{call, 1, ""}) + stream.SendBytes("")),
      HexOf(Wire(R"(1D FF 80 01 16 "Plugin.PostEventoMySql" 01 01 00)") + Wire(kEmptyBytesReply)));
  // A failure with Seq 1, then the empty record, defined on its first use only.
  EXPECT_EQ(HexOf(stream.Send(Response{call, 1, "boom"}) + stream.Send(EmptyRecord{})),
            HexOf(Wire(R"(23 FF 80 01 16 "Plugin.PostEventoMySql" 01 01 01 04 "boom" 00)") +
                  Wire(kEmptyRecordDefinition) + Wire(kEmptyRecordValue)));
  // With Seq 0 left out, the step to Error is 02 instead of two steps of 01, which makes the
  // message two bytes shorter than the one above.
  EXPECT_EQ(HexOf(stream.Send(Response{call, 0, "boom"}) + stream.Send(EmptyRecord{})),
            HexOf(Wire(R"(21 FF 80 01 16 "Plugin.PostEventoMySql" 02 04 "boom" 00)") +
                  Wire(kEmptyRecordValue)));
}

TEST(RecordCodecExamples, UnknownServiceReplyOnTheControlStream) {
  TypeRegistry registry;
  StreamWriter stream(registry);
  const std::string call = "Plugin.PostEventoMySql";
  const std::string header = stream.Send(Response{call, 0, "rpc: can't find service " + call});
  const std::string expected_value =
      Wire(R"(4B FF 80 01 16 "Plugin.PostEventoMySql" 02 2E "rpc: can't find service ")") + call +
      Wire("00");
  // The error text is 24 characters plus the 22 of the call name, 46 or 2E. The content is then 75
  // bytes, 4B, and the count adds one.
  EXPECT_EQ(expected_value.size(), 76u);
  EXPECT_EQ(HexOf(header), HexOf(Wire(kResponseDefinition) + expected_value));
  EXPECT_EQ(HexOf(stream.Send(EmptyRecord{})),
            HexOf(Wire(kEmptyRecordDefinition) + Wire(kEmptyRecordValue)));
}

TEST(RecordCodecExamples, ControlStreamSingletons) {
  TypeRegistry registry;
  StreamWriter stream(registry);
  // The initialisers run from top to bottom on one stream. These basic types need no definition,
  // and a 00 stands between id and value. Unlike a record's field, a lone zero or empty value is
  // still sent. The number 1.0 goes out with its eight bytes reversed and leading zeros dropped,
  // leaving F0 3F, and FE announces two bytes.
  struct Case {
    std::string encoded;
    const char* expected;
  } cases[] = {
      {stream.Send(std::string("eventos")), R"(0A 0C 00 07 "eventos")"},
      {stream.Send(uint32_t{1}), "03 06 00 01"},
      {stream.Send(true), "03 02 00 01"},
      {stream.Send(false), "03 02 00 00"},
      {stream.SendBytes(""), kEmptyBytesReply},
      {stream.Send(std::string()), "03 0C 00 00"},
      {stream.Send(int64_t{-1}), "03 04 00 01"},
      {stream.Send(1.0), "05 08 00 FE F0 3F"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexOf(c.encoded), HexOf(Wire(c.expected)));

  MemorySource source(Wire(R"(0A 0C 00 07 "eventos" 03 06 00 01 03 02 00 01 03 02 00 00)"));
  RecordDecoder decoder(source);
  std::string name;
  uint32_t id = 0;
  bool ping = false;
  ASSERT_FALSE(decoder.Decode(&name));
  ASSERT_FALSE(decoder.Decode(&id));
  ASSERT_FALSE(decoder.Decode(&ping));
  EXPECT_EQ(name, "eventos");
  EXPECT_EQ(id, 1u);
  EXPECT_TRUE(ping);
  // ping is true from the previous message, so this shows that a lone false is really written to
  // the target.
  ASSERT_FALSE(decoder.Decode(&ping));
  EXPECT_FALSE(ping);
}

TEST(RecordCodecExamples, PluginRepliesDecodeOnTheHostSide) {
  MemorySource source(
      Wire(kResponseDefinition) + Wire(R"(1B FF 80 01 16 "Plugin.PostEventoMySql" 00)") +
      Wire(kEmptyBytesReply) + Wire(R"(21 FF 80 01 16 "Plugin.PostEventoMySql" 02 04 "boom" 00)") +
      Wire(kEmptyRecordDefinition) + Wire(kEmptyRecordValue));
  RecordDecoder decoder(source);
  Response response;
  ASSERT_FALSE(decoder.Decode(&response));
  EXPECT_EQ(response, (Response{"Plugin.PostEventoMySql", 0, ""}));
  // Starts non-empty to show that an empty reply overwrites the old content.
  std::string reply = "stale";
  ASSERT_FALSE(decoder.Decode(StringAsBytes(), &reply));
  EXPECT_EQ(reply, "");
  ASSERT_FALSE(decoder.Decode(&response));
  EXPECT_EQ(response, (Response{"Plugin.PostEventoMySql", 0, "boom"}));
  EmptyRecord empty;
  // Succeeds only if the definition that comes first in the stream is read and passed over.
  ASSERT_FALSE(decoder.Decode(&empty));
}

TEST(RecordCodecDefinitions, EachStreamDefinesTheResponseHeaderOnceWithId64) {
  TypeRegistry registry;
  StreamWriter first(registry);
  StreamWriter second(registry);
  const Response r{"Control.Ping", 3, ""};
  const std::string value = Wire(R"(13 FF 80 01 0C "Control.Ping" 01 03 00)");
  EXPECT_EQ(HexOf(first.Send(r)), HexOf(Wire(kResponseDefinition) + value));
  EXPECT_EQ(HexOf(first.Send(r)), HexOf(value));
  // The second stream shares the registry, hence the same id 64, but has to send the definition
  // again for its own reader.
  EXPECT_EQ(HexOf(second.Send(r)), HexOf(Wire(kResponseDefinition) + value));
  EXPECT_EQ(registry.IdOf(TypeOf<Response>()), kResponseTypeId);
  EXPECT_EQ(registry.IdOf(TypeOf<EmptyRecord>()), kEmptyRecordTypeId);
  // The process-wide registry may have been used by other tests before, yet these two ids must not
  // depend on that.
  EXPECT_EQ(TypeRegistry::Global().IdOf(TypeOf<Response>()), 64);
  EXPECT_EQ(TypeRegistry::Global().IdOf(TypeOf<EmptyRecord>()), 65);
}

TEST(RecordCodecDefinitions, EveryMessageIsOneWrite) {
  TypeRegistry registry;
  StreamWriter stream(registry);
  stream.Send(Response{"a.b", 1, ""});
  EXPECT_EQ(stream.sink().writes(), 2u);  // definition, value
  stream.Send(Response{"a.b", 1, ""});
  // It is 1 and not 3 because Send clears the sink, and its write count, beforehand.
  EXPECT_EQ(stream.sink().writes(), 1u);
}

TEST(RecordCodecDefinitions, AllEmptyRecordIsTheZeroDelta) {
  TypeRegistry registry;
  StreamWriter stream(registry);
  // Both results are dropped: these sends get the definitions out of the way, so the checks below
  // see bare values. MysqlConfig gets 66, as 64 and 65 are reserved, and 66 doubled is 132, or 84
  // in hex.
  stream.Send(MysqlConfig{"u", "", "", "", ""});
  stream.Send(Response{"x", 0, ""});
  EXPECT_EQ(HexOf(stream.Send(MysqlConfig{})), "03 FF 84 00");  // id 66
  EXPECT_EQ(HexOf(stream.Send(Response{})), "03 FF 80 00");
}

struct Leaf {
  int32_t V = 0;
  bool operator==(const Leaf&) const = default;
};
void DescribeRecord(RecordBuilder<Leaf>& r) { r.Name("Leaf").Field("V", &Leaf::V); }

// Holds a list, a map, an array and a list of its own type, so that one record exercises each kind
// of container and a recursive definition.
struct Tree {
  std::vector<Leaf> Leaves;
  std::map<std::string, Leaf> Named;
  std::array<int8_t, 2> Pair{};
  std::vector<Tree> Children;
  bool operator==(const Tree&) const = default;
};
// The order of these fields decides the ids and the order of definitions; the numbers in the tests
// below change with it.
void DescribeRecord(RecordBuilder<Tree>& r) {
  r.Name("Tree")
      .Field("Leaves", &Tree::Leaves)
      .Field("Named", &Tree::Named)
      .Field("Pair", &Tree::Pair)
      .Field("Children", &Tree::Children);
}

TEST(RecordCodecDefinitions, IdsFollowTheOrderOfNeed) {
  // A record takes its id before its fields' types; a list, array or map after its element
  // and key types.
  TypeRegistry registry(false);
  // Tree takes 64. Leaves needs Leaf (65) before its own 66, Named finds Leaf known and takes 67,
  // Pair takes 68, and Children finds Tree known and takes 69.
  EXPECT_EQ(registry.IdOf(TypeOf<Tree>()), 64);
  EXPECT_EQ(registry.IdOf(TypeOf<Leaf>()), 65);
  EXPECT_EQ(registry.IdOf(TypeOf<std::vector<Leaf>>()), 66);
  EXPECT_EQ(registry.IdOf(TypeOf<std::map<std::string, Leaf>>()), 67);
  EXPECT_EQ(registry.IdOf(TypeOf<std::array<int8_t, 2>>()), 68);
  EXPECT_EQ(registry.IdOf(TypeOf<std::vector<Tree>>()), 69);
  EXPECT_EQ(registry.IdOf(TypeOf<std::vector<std::vector<Leaf>>>()), 70);
  EXPECT_EQ(registry.IdOf(TypeOf<std::optional<Leaf>>()), 65);  // pointers are followed
  EXPECT_EQ(registry.IdOf(TypeOf<std::string>()), kTextTypeId);
  EXPECT_EQ(registry.IdOf(TypeOf<std::vector<uint8_t>>()), kBytesTypeId);
}

// Definitions run from the outer type inwards, while ids are given to a list's element first. That
// is why 66 is defined before 65.
TEST(RecordCodecDefinitions, DefinitionsGoDepthFirstOncePerStream) {
  TypeRegistry registry(false);
  StreamWriter stream(registry);
  Tree tree;
  tree.Children.push_back(Tree{{Leaf{1}}, {}, {}, {}});
  const std::string bytes = stream.Send(tree);
  // Tree (64), its Leaves list (66) then Leaf (65), the map (67), the array (68), the list
  // of Tree (69); Tree itself is not defined twice. Then the value.
  MemorySource source(bytes);
  RecordDecoder decoder(source);
  Tree decoded;
  ASSERT_FALSE(decoder.Decode(&decoded));
  EXPECT_EQ(decoded, tree);
  std::vector<int> ids;
  // Walks the raw messages without the decoder: read the count, cut out that many bytes, and take
  // the id from their start.
  ContentReader reader(bytes);
  while (!reader.empty()) {
    uint64_t count = 0;
    ASSERT_FALSE(reader.ReadUint(&count));
    std::string_view content;
    ASSERT_FALSE(reader.ReadBytes(count, &content));
    ContentReader c(content);
    int64_t id = 0;
    ASSERT_FALSE(c.ReadInt(&id));
    ids.push_back(static_cast<int>(id));
  }
  EXPECT_EQ(ids, (std::vector<int>{-64, -66, -65, -67, -68, -69, 64}));
  // The second value on the stream is the value message alone.
  const std::string again = stream.Send(tree);
  // Has to hold before the subtraction below, which would wrap around if the second message were
  // the longer one.
  ASSERT_LT(again.size(), bytes.size());
  EXPECT_EQ(again, bytes.substr(bytes.size() - again.size()));
  // Skips the count, which is a single byte as long as the content stays below 128 bytes.
  EXPECT_EQ(HexOf(again.substr(1, 2)), "FF 80");
}

TEST(RecordCodecDefinitions, RegistryIsSafeUnderConcurrentFirstUse) {
  TypeRegistry registry(false);
  std::vector<std::thread> threads;
  // Sized before any thread starts, so nothing is reallocated while they run, and each thread
  // writes only to its own element.
  std::vector<int32_t> tree_ids(8);
  std::vector<int32_t> leaf_ids(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      tree_ids[i] = registry.IdOf(TypeOf<Tree>());
      leaf_ids[i] = registry.IdOf(TypeOf<std::vector<Leaf>>());
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(tree_ids[i], 64);
    EXPECT_EQ(leaf_ids[i], 66);
  }
}

TEST(RecordCodecDefinitions, ConcurrentEncodesLeaveWholeMessages) {
  TypeRegistry registry;
  StringSink sink;
  RecordEncoder encoder(sink, registry);
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread has its own range of 200, so the numbers never repeat: thread 2 at i = 5
        // sends 405.
        const uint64_t seq = static_cast<uint64_t>(t * kEach + i);
        EXPECT_FALSE(encoder.Encode(Response{"Plugin.PreEventoMySql", seq, ""}));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  MemorySource source(sink.data());
  RecordDecoder decoder(source);
  std::vector<bool> seen(kThreads * kEach);
  Response r;
  Error error;
  // Stops at the first error of any kind; the check after the loop tells a proper end from a
  // broken message.
  while (!(error = decoder.Decode(&r))) {
    // Guards the index into seen, which has 800 entries.
    ASSERT_LT(r.Seq, seen.size());
    EXPECT_FALSE(seen[r.Seq]);
    seen[r.Seq] = true;
    // Seq 0 is not sent, so without this reset that message could show the Seq of the one before
    // it.
    r = Response{};
  }
  EXPECT_TRUE(IsEndOfStream(error)) << error.text();
  // Together with the check for repeats, this proves that all 800 messages arrived, each once.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kEach);
}

}  // namespace
}  // namespace whk
