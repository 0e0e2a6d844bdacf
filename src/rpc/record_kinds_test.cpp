// Every kind of value through an encoder and a decoder, and the rules for what a record
// leaves out.
#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rpc/record_codec.h"
#include "support/codec_test_util.h"

namespace whk {
namespace {

using testing::HexOf;
using testing::Wire;

// Encodes sample values into a memory sink, decodes them and compares, or checks the exact bytes
// or error texts. The DescribeRecord overloads give the codec the field lists of the sample
// structs. Tests on the RoundTrip fixture finish sending before they decode and read values in the
// order sent, because a type's definition precedes its first value and one decoder must remember
// it for the later ones. The fixture relies on names in the global registry, while several
// standalone tests build a private registry to start without them.
struct Inner {
  std::string Label;
  int16_t N = 0;
  bool operator==(const Inner&) const = default;
  bool operator<(const Inner& o) const { return N < o.N; }
};
void DescribeRecord(RecordBuilder<Inner>& r) {
  r.Name("Inner").Field("Label", &Inner::Label).Field("N", &Inner::N);
}

// The zero defaults matter: a decoded value starts as AllKinds{}, so a field left out of a message
// reads back as its default.
struct AllKinds {
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::complex<float> C64;
  std::complex<double> C128;
  std::string Text;
  std::vector<uint8_t> Bytes;
  std::string BytesInString;
  Inner Rec;
  std::vector<Inner> Recs;
  std::vector<std::string> Texts;
  std::vector<std::vector<int32_t>> Nested;
  std::array<uint16_t, 3> Arr{};
  std::map<std::string, int64_t> Map;
  std::unordered_map<int32_t, Inner> UMap;
  std::optional<int32_t> OptInt;
  std::unique_ptr<Inner> PtrRec;
  std::shared_ptr<std::string> SharedText;
  InterfaceValue Any;
  int hidden = 0;  // not part of the encoding: its name is lower case
};

// The order of the calls fixes the field numbers, counted from 0: B is 0, Rec 16, Any 26. The byte
// strings expected further down spell out the gaps between these numbers, so inserting or moving a
// field changes them.
void DescribeRecord(RecordBuilder<AllKinds>& r) {
  r.Name("AllKinds")
      .Field("B", &AllKinds::B)
      .Field("I8", &AllKinds::I8)
      .Field("I16", &AllKinds::I16)
      .Field("I32", &AllKinds::I32)
      .Field("I64", &AllKinds::I64)
      .Field("U8", &AllKinds::U8)
      .Field("U16", &AllKinds::U16)
      .Field("U32", &AllKinds::U32)
      .Field("U64", &AllKinds::U64)
      .Field("F32", &AllKinds::F32)
      .Field("F64", &AllKinds::F64)
      .Field("C64", &AllKinds::C64)
      .Field("C128", &AllKinds::C128)
      .Field("Text", &AllKinds::Text)
      .Field("Bytes", &AllKinds::Bytes)
      .BytesField("BytesInString", &AllKinds::BytesInString)
      .Field("Rec", &AllKinds::Rec)
      .Field("Recs", &AllKinds::Recs)
      .Field("Texts", &AllKinds::Texts)
      .Field("Nested", &AllKinds::Nested)
      .Field("Arr", &AllKinds::Arr)
      .Field("Map", &AllKinds::Map)
      .Field("UMap", &AllKinds::UMap)
      .Field("OptInt", &AllKinds::OptInt)
      .Field("PtrRec", &AllKinds::PtrRec)
      .Field("SharedText", &AllKinds::SharedText)
      .Field("Any", &AllKinds::Any)
      .Field("hidden", &AllKinds::hidden);
}

// Leaves out hidden, which does not travel. Floating point fields are compared exactly, since the
// codec carries the whole 64-bit pattern and a float widens to double without loss.
void ExpectSame(const AllKinds& a, const AllKinds& b) {
  EXPECT_EQ(a.B, b.B);
  EXPECT_EQ(a.I8, b.I8);
  EXPECT_EQ(a.I16, b.I16);
  EXPECT_EQ(a.I32, b.I32);
  EXPECT_EQ(a.I64, b.I64);
  EXPECT_EQ(a.U8, b.U8);
  EXPECT_EQ(a.U16, b.U16);
  EXPECT_EQ(a.U32, b.U32);
  EXPECT_EQ(a.U64, b.U64);
  EXPECT_EQ(a.F32, b.F32);
  EXPECT_EQ(a.F64, b.F64);
  EXPECT_EQ(a.C64, b.C64);
  EXPECT_EQ(a.C128, b.C128);
  EXPECT_EQ(a.Text, b.Text);
  EXPECT_EQ(a.Bytes, b.Bytes);
  EXPECT_EQ(a.BytesInString, b.BytesInString);
  EXPECT_EQ(a.Rec, b.Rec);
  EXPECT_EQ(a.Recs, b.Recs);
  EXPECT_EQ(a.Texts, b.Texts);
  EXPECT_EQ(a.Nested, b.Nested);
  EXPECT_EQ(a.Arr, b.Arr);
  EXPECT_EQ(a.Map, b.Map);
  EXPECT_EQ(a.UMap, b.UMap);
  EXPECT_EQ(a.OptInt, b.OptInt);
  // Presence has to agree before either side is dereferenced; ASSERT leaves this function on a
  // mismatch, so the comparison below never follows a null pointer.
  ASSERT_EQ(a.PtrRec == nullptr, b.PtrRec == nullptr);
  if (a.PtrRec) {
    EXPECT_EQ(*a.PtrRec, *b.PtrRec);
  }
  ASSERT_EQ(a.SharedText == nullptr, b.SharedText == nullptr);
  if (a.SharedText) {
    EXPECT_EQ(*a.SharedText, *b.SharedText);
  }
  // Only an Inner is compared by content. For other held types this checks the type alone, so a
  // test that puts something else in Any compares the content itself.
  ASSERT_EQ(a.Any.type(), b.Any.type());
  if (a.Any.As<Inner>()) {
    EXPECT_EQ(*a.Any.As<Inner>(), *b.Any.As<Inner>());
  }
}

// Runs before each fixture test although the global registry outlives them: registering the same
// type under the same name again succeeds. An interface value can only be encoded once its type
// has a name here.
void RegisterInterfaceNames() {
  TypeRegistry& r = TypeRegistry::Global();
  ASSERT_FALSE(r.RegisterName<Inner>("kinds.Inner"));
  ASSERT_FALSE(r.RegisterName<std::string>("text"));
  ASSERT_FALSE(r.RegisterName<int64_t>("int64"));
  ASSERT_FALSE(r.RegisterName<std::vector<Inner>>("list of Inner"));
}

// Encodes the values on one stream and decodes them from it.
class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override { RegisterInterfaceNames(); }

  template <typename T>
  void Send(const T& value) {
    Error error = encoder_.Encode(value);
    ASSERT_FALSE(error) << error.text();
  }
  template <typename T>
  T Receive() {
    // The decoder is made on the first call and kept. A new one for each call would start again at
    // the first message and would not know the definitions already read.
    if (!decoder_) {
      source_ = std::make_unique<MemorySource>(sink_.data(), 5);
      decoder_ = std::make_unique<RecordDecoder>(*source_);
    }
    T value{};
    Error error = decoder_->Decode(&value);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return one. After a failure the test goes on with whatever Decode left.
    EXPECT_FALSE(error) << error.text();
    return value;
  }

  StringSink sink_;
  RecordEncoder encoder_{sink_};
  std::unique_ptr<MemorySource> source_;
  std::unique_ptr<RecordDecoder> decoder_;
};

// Favors edge values: the limits of the integer types, empty elements inside lists and maps, and
// pointers to zero values, which must come back present. hidden stays 0, so a decoded copy can
// match in full.
AllKinds Full() {
  AllKinds v;
  v.B = true;
  v.I8 = -128;
  v.I16 = -300;
  v.I32 = std::numeric_limits<int32_t>::min();
  v.I64 = std::numeric_limits<int64_t>::max();
  v.U8 = 255;
  v.U16 = 65535;
  v.U32 = 4000000000u;
  v.U64 = std::numeric_limits<uint64_t>::max();
  v.F32 = -1.5f;
  v.F64 = 3.25e300;
  v.C64 = {1.0f, -2.0f};
  v.C128 = {0.1, 1e-300};
  // The explicit length keeps the embedded zero byte; built from the bare literal, the string
  // would end after "h". The last byte is not valid UTF-8 and has to survive as well.
  v.Text = std::string("h\0llo\xff", 6);
  v.Bytes = {0, 1, 255};
  v.BytesInString = std::string("\0\x01", 2);
  v.Rec = {"in", 7};
  // The empty middle record must keep its place: zero fields may be left out of a record, but
  // elements may not be left out of a list.
  v.Recs = {{"a", 1}, {}, {"c", -3}};
  v.Texts = {"x", "", "z"};
  v.Nested = {{1, 2}, {}, {-3}};
  v.Arr = {1, 0, 65535};
  v.Map = {{"one", 1}, {"", 0}, {"minus", -1}};
  v.UMap = {{5, {"five", 5}}, {-6, {}}};
  v.OptInt = 0;
  v.PtrRec = std::make_unique<Inner>(Inner{"p", 0});
  v.SharedText = std::make_shared<std::string>("shared");
  v.Any = InterfaceValue::Of(Inner{"any", 9});
  return v;
}

TEST_F(RoundTrip, EveryKindInARecord) {
  const AllKinds full = Full();
  Send(full);
  // The second copy needs no type definitions on the stream, so it tests decoding with what the
  // first one taught the decoder.
  Send(full);
  Send(AllKinds{});
  AllKinds a = Receive<AllKinds>();
  ExpectSame(a, full);
  AllKinds b = Receive<AllKinds>();
  ExpectSame(b, full);
  AllKinds c = Receive<AllKinds>();
  ExpectSame(c, AllKinds{});
}

TEST_F(RoundTrip, LowerCaseFieldsAreNeitherDescribedNorSent) {
  AllKinds v;
  v.hidden = 5;
  Send(v);
  AllKinds back = Receive<AllKinds>();
  EXPECT_EQ(back.hidden, 0);
  // 28 fields are described, but hidden is dropped from the type, which leaves 27.
  EXPECT_EQ(TypeOf<AllKinds>().fields().size(), 27u);
}

TEST(RecordValues, ZeroFieldsAreLeftOutButRecordsArraysAndMapsAreSent) {
  TypeRegistry registry;
  StringSink sink;
  RecordEncoder encoder(sink, registry);
  // The first Encode also writes the type definitions. Clearing the sink afterwards leaves only a
  // value message for the next one, whose length byte and two-byte type number substr(3) skips.
  ASSERT_FALSE(encoder.Encode(AllKinds{}));
  sink.clear();
  ASSERT_FALSE(encoder.Encode(AllKinds{}));
  // Rec (field 16) as an empty record, Arr (20) with its three zeros, the two present but
  // empty maps (21, 22), and the end.
  EXPECT_EQ(HexOf(sink.data().substr(3)), "11 00 04 03 00 00 00 01 00 01 00 00");
  // A present pointer is sent as what it holds, even a zero.
  AllKinds v;
  // OptInt is field 23, one after UMap, giving 01 00. PtrRec (24) is absent and skipped, so
  // SharedText (25) follows with a gap of 2 and length 0, giving 02 00; the last 00 ends the
  // record.
  v.OptInt = 0;
  v.SharedText = std::make_shared<std::string>();
  sink.clear();
  ASSERT_FALSE(encoder.Encode(v));
  EXPECT_EQ(HexOf(sink.data().substr(3)), "11 00 04 03 00 00 00 01 00 01 00 01 00 02 00 00");
}

TEST_F(RoundTrip, SingletonsOfEveryKind) {
  Send(int8_t{-5});
  Send(uint16_t{300});
  Send(2.5f);
  Send(std::complex<double>(1, -1));
  Send(std::vector<uint8_t>{1, 2});
  Send(std::vector<std::string>{"a", "b"});
  Send(std::array<int64_t, 2>{-1, 1});
  Send(std::map<int32_t, std::vector<Inner>>{{1, {{"x", 1}}}, {2, {}}});
  Send(std::vector<Inner>{{"l", 1}});
  Send(InterfaceValue::Of(int64_t{-7}));
  Send(InterfaceValue());
  // long long and int64_t can be distinct C++ types of the same width, so this checks that the
  // built-in spelling is accepted too.
  Send(-9LL);
  Send(static_cast<unsigned char>(200));
  EXPECT_EQ(Receive<int8_t>(), -5);
  EXPECT_EQ(Receive<uint16_t>(), 300);
  EXPECT_EQ(Receive<float>(), 2.5f);
  EXPECT_EQ(Receive<std::complex<double>>(), std::complex<double>(1, -1));
  EXPECT_EQ(Receive<std::vector<uint8_t>>(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(Receive<std::vector<std::string>>(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((Receive<std::array<int64_t, 2>>()), (std::array<int64_t, 2>{-1, 1}));
  EXPECT_EQ((Receive<std::map<int32_t, std::vector<Inner>>>()),
            (std::map<int32_t, std::vector<Inner>>{{1, {{"x", 1}}}, {2, {}}}));
  EXPECT_EQ(Receive<std::vector<Inner>>(), (std::vector<Inner>{{"l", 1}}));
  InterfaceValue any = Receive<InterfaceValue>();
  ASSERT_NE(any.As<int64_t>(), nullptr);
  EXPECT_EQ(*any.As<int64_t>(), -7);
  EXPECT_FALSE(Receive<InterfaceValue>().has_value());
  EXPECT_EQ(Receive<long long>(), -9LL);
  EXPECT_EQ(Receive<unsigned char>(), 200);
}

TEST(RecordValues, SingletonBytes) {
  RegisterInterfaceNames();
  TypeRegistry& registry = TypeRegistry::Global();
  // Each case uses a fresh encoder and sink, so nothing from an earlier case affects its bytes.
  // Each message opens with the count of bytes after it, then the type number as a signed value.
  const struct {
    std::string encoded;
    const char* expected;
  } cases[] = {
      {[&] {
         StringSink s;
         RecordEncoder e(s, registry);
         // The value follows its registered name and type number, with its own length in front: 04
         // counts the bytes 00 02 "hi".
         EXPECT_FALSE(e.Encode(InterfaceValue::Of(std::string("hi"))));
         return s.data();
       }(),
       R"(0D 10 00 04 "text" 0C 04 00 02 "hi")"},
      {[&] {
         StringSink s;
         RecordEncoder e(s, registry);
         EXPECT_FALSE(e.Encode(InterfaceValue()));
         return s.data();
       }(),
       "03 10 00 00"},
      {[&] {
         StringSink s;
         RecordEncoder e(s, registry);
         // 1.0 has the pattern 3FF0000000000000, reversed 0xF03F, so it takes FE F0 3F. 2.0
         // reverses to 0x40 and fits in one byte.
         EXPECT_FALSE(e.Encode(std::complex<float>(1, 2)));
         return s.data();
       }(),
       "06 0E 00 FE F0 3F 40"},
      {[&] {
         StringSink s;
         RecordEncoder e(s, registry);
         // -128 maps to 2 * 127 + 1 = 255, which is above 127 and so needs the length byte FF
         // before the value byte FF.
         EXPECT_FALSE(e.Encode(int8_t{-128}));
         return s.data();
       }(),
       "04 04 00 FF FF"},
      {[&] {
         StringSink s;
         RecordEncoder e(s, registry);
         EXPECT_FALSE(e.Encode(std::vector<uint8_t>{0xAB}));
         return s.data();
       }(),
       "04 0A 00 01 AB"},
  };
  // Wire turns the mixed hex and quoted text into bytes first, so both sides print in the same
  // form.
  for (const auto& c : cases) EXPECT_EQ(HexOf(c.encoded), HexOf(Wire(c.expected)));
}

TEST_F(RoundTrip, InterfaceValuesCarryTheirTypesDefinitions) {
  AllKinds v;
  // Works because the fixture registered this vector type as "list of Inner"; a type without a
  // name would make Send fail.
  v.Any = InterfaceValue::Of(std::vector<Inner>{{"q", 2}});
  Send(v);
  AllKinds back = Receive<AllKinds>();
  ASSERT_NE(back.Any.As<std::vector<Inner>>(), nullptr);
  EXPECT_EQ(*back.Any.As<std::vector<Inner>>(), (std::vector<Inner>{{"q", 2}}));
}

TEST(RecordValues, PointersAreFollowedAndAbsentOnesRefused) {
  TypeRegistry registry;
  StringSink a;
  StringSink b;
  RecordEncoder plain(a, registry);
  RecordEncoder pointed(b, registry);
  ASSERT_FALSE(plain.Encode(Inner{"x", 1}));
  ASSERT_FALSE(pointed.Encode(std::make_unique<Inner>(Inner{"x", 1})));
  // Neither encoder has sent anything before, so the match covers all that comes ahead of the
  // value as well as the value itself.
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(pointed.Encode(std::unique_ptr<Inner>()).text(),
            "record: encoder: cannot encode an absent value");
  // An absent pointer in a record field is simply left out, but list elements follow one another
  // without numbers, so a hole cannot be expressed and the whole value is refused.
  std::vector<std::unique_ptr<Inner>> holes;
  holes.push_back(nullptr);
  EXPECT_EQ(pointed.Encode(holes).text(), "record: encoder: cannot encode an absent value");

  MemorySource source(a.data());
  RecordDecoder decoder(source);
  // Starts empty: Decode has to create the Inner before filling it.
  std::optional<Inner> target;
  ASSERT_FALSE(decoder.Decode(&target));
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(*target, (Inner{"x", 1}));
}

// Uses the default registry, so adding uint8_t to RegisterInterfaceNames would break this test.
// The empty sink shows that the refusal leaves no partial message behind.
TEST(RecordValues, InterfaceValueOfAnUnnamedTypeIsRefused) {
  StringSink sink;
  RecordEncoder encoder(sink);
  EXPECT_EQ(encoder.Encode(InterfaceValue::Of(uint8_t{1})).text(),
            "record: encoder: type not registered for interface: uint8");
  EXPECT_EQ(sink.data(), "");
}

TEST(RecordValues, RegisteredNamesAreUnique) {
  // A private registry is needed: in the global one Inner may already be registered as
  // "kinds.Inner", and a second name for it is refused.
  TypeRegistry registry;
  ASSERT_FALSE(registry.RegisterName<Inner>("Inner"));
  ASSERT_FALSE(registry.RegisterName<Inner>("Inner"));
  EXPECT_EQ(registry.RegisterName<int32_t>("Inner").text(),
            "record: name registered for another type: Inner");
  EXPECT_EQ(registry.RegisterName<Inner>("Other").text(),
            "record: type Inner already registered under the name Inner");
  EXPECT_EQ(registry.RegisterName<Inner>("").text(),
            "record: cannot register a type under an empty name");
  EXPECT_EQ(registry.TypeNamed("Inner"), &TypeOf<Inner>());
  EXPECT_EQ(registry.TypeNamed("Other"), nullptr);
}

struct Node {
  int32_t V = 0;
  std::unique_ptr<Node> Next;
  std::vector<Node> Kids;
};
void DescribeRecord(RecordBuilder<Node>& r) {
  r.Name("Node").Field("V", &Node::V).Field("Next", &Node::Next).Field("Kids", &Node::Kids);
}

// Covers both ways Node contains itself, through a pointer and through a list. The chain holds V =
// 1 to 20 after a head whose V stays 0.
TEST_F(RoundTrip, TypesThatReferToThemselves) {
  Node head;
  Node* at = &head;
  for (int i = 1; i <= 20; ++i) {
    at->Next = std::make_unique<Node>();
    at = at->Next.get();
    at->V = i;
  }
  // Kids[0] is all zero and must still arrive, or Kids[1] would move to its place.
  head.Kids.resize(2);
  head.Kids[1].Kids.resize(1);
  head.Kids[1].Kids[0].V = 42;
  Send(head);
  Node back = Receive<Node>();
  int count = 0;
  for (const Node* n = back.Next.get(); n != nullptr; n = n->Next.get()) EXPECT_EQ(n->V, ++count);
  EXPECT_EQ(count, 20);
  ASSERT_EQ(back.Kids.size(), 2u);
  ASSERT_EQ(back.Kids[1].Kids.size(), 1u);
  EXPECT_EQ(back.Kids[1].Kids[0].V, 42);
}

TEST_F(RoundTrip, FieldsTheMessageDoesNotCarryKeepTheirValues) {
  Send(Inner{"", 3});
  Inner target{"kept", 0};
  // Decodes by hand because Receive starts from a fresh value. The empty Label is left out of the
  // message, so "kept" survives while N becomes 3.
  source_ = std::make_unique<MemorySource>(sink_.data());
  decoder_ = std::make_unique<RecordDecoder>(*source_);
  ASSERT_FALSE(decoder_->Decode(&target));
  EXPECT_EQ(target, (Inner{"kept", 3}));
}

}  // namespace
}  // namespace whk
