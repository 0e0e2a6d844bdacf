// Records that the sending side declared differently from the receiving side: fields matched
// by name, extra fields skipped whatever their kind, missing fields left alone, widths that
// fit, and the failures when kinds do not match.
#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rpc/record_codec.h"
#include "support/codec_test_util.h"
#include "support/test_records.h"

namespace whk {
namespace {

using testing::EventArgs;
using testing::Wire;

// Element type for the extra fields and for the list and map cases of the last test. It shares no
// field name with the records described as EventPluginArgs.
struct Small {
  std::string Label;
  int64_t N = 0;
};
void DescribeRecord(RecordBuilder<Small>& r) {
  r.Name("Small").Field("Label", &Small::Label).Field("N", &Small::N);
}

// EventPluginArgs as a sender with more fields, of every kind, in another order.
struct ArgsWithExtras {
  // The fields that begin with Extra have no counterpart in the receiver. They stand between the
  // known ones, so the decoder has to step over each kind and still find the start of the next
  // known field.
  bool ExtraBool = false;
  std::string IDEvento;
  std::vector<int64_t> ExtraInts;
  std::string TipoEvento;
  Small ExtraRecord;
  std::string Evento;
  std::map<std::string, Small> ExtraMap;
  std::array<float, 2> ExtraArray{};
  std::complex<double> ExtraComplex;
  InterfaceValue ExtraAny;
  double ExtraFloat = 0;
  std::string TipoProcesamiento;
  std::string ExtraBytes;
  std::vector<std::vector<Small>> ExtraNested;
  uint64_t ExtraUint = 0;
};
void DescribeRecord(RecordBuilder<ArgsWithExtras>& r) {
  // Evento goes through BytesField because the receiver holds it as bytes; a plain Field on a
  // std::string would announce text and fail as ArgsTextEvento does.
  r.Name("EventPluginArgs")
      .Field("ExtraBool", &ArgsWithExtras::ExtraBool)
      .Field("IDEvento", &ArgsWithExtras::IDEvento)
      .Field("ExtraInts", &ArgsWithExtras::ExtraInts)
      .Field("TipoEvento", &ArgsWithExtras::TipoEvento)
      .Field("ExtraRecord", &ArgsWithExtras::ExtraRecord)
      .BytesField("Evento", &ArgsWithExtras::Evento)
      .Field("ExtraMap", &ArgsWithExtras::ExtraMap)
      .Field("ExtraArray", &ArgsWithExtras::ExtraArray)
      .Field("ExtraComplex", &ArgsWithExtras::ExtraComplex)
      .Field("ExtraAny", &ArgsWithExtras::ExtraAny)
      .Field("ExtraFloat", &ArgsWithExtras::ExtraFloat)
      .Field("TipoProcesamiento", &ArgsWithExtras::TipoProcesamiento)
      .BytesField("ExtraBytes", &ArgsWithExtras::ExtraBytes)
      .Field("ExtraNested", &ArgsWithExtras::ExtraNested)
      .Field("ExtraUint", &ArgsWithExtras::ExtraUint);
}

// Carries two of the receiver's four fields, in the opposite order: the receiver has TipoEvento
// before IDEvento.
struct ArgsMissingFields {
  std::string IDEvento;
  std::string TipoEvento;
};
void DescribeRecord(RecordBuilder<ArgsMissingFields>& r) {
  r.Name("EventPluginArgs")
      .Field("IDEvento", &ArgsMissingFields::IDEvento)
      .Field("TipoEvento", &ArgsMissingFields::TipoEvento);
}

struct ArgsSignedId {
  std::string TipoEvento;
  // An integer where the receiver has text. TipoEvento matches, so the failure comes from this
  // field's kind and not from a lack of common fields.
  int64_t IDEvento = 0;
};
void DescribeRecord(RecordBuilder<ArgsSignedId>& r) {
  r.Name("EventPluginArgs")
      .Field("TipoEvento", &ArgsSignedId::TipoEvento)
      .Field("IDEvento", &ArgsSignedId::IDEvento);
}

struct ArgsTextEvento {
  std::string Evento;
};
void DescribeRecord(RecordBuilder<ArgsTextEvento>& r) {
  // A plain Field on a std::string announces text. The receiver's Evento is bytes, and the two
  // kinds do not convert into each other.
  r.Name("EventPluginArgs").Field("Evento", &ArgsTextEvento::Evento);
}

struct ArgsOtherFields {
  // With no name in common there is nothing to fill, which the receiver reports as an error
  // instead of returning an empty record.
  std::string Foo;
  std::string Bar;
};
void DescribeRecord(RecordBuilder<ArgsOtherFields>& r) {
  r.Name("EventPluginArgs").Field("Foo", &ArgsOtherFields::Foo).Field("Bar", &ArgsOtherFields::Bar);
}

struct ArgsLowerCaseName {
  std::string tipoEvento;  // the names differ in case only: no match
  // This match keeps the record decodable: without a single common field the read would fail as it
  // does for ArgsOtherFields, and the ignored name could not be observed.
  std::string IDEvento;
};
void DescribeRecord(RecordBuilder<ArgsLowerCaseName>& r) {
  // Described under an upper-case spelling that differs from the receiver's in one letter.
  r.Name("EventPluginArgs")
      .Field("TipoEVento", &ArgsLowerCaseName::tipoEvento)
      .Field("IDEvento", &ArgsLowerCaseName::IDEvento);
}

// Numbers at one width on one side and another on the other.
struct Wide {
  // Field names and signedness equal those of Narrow and only the widths differ, so whether a read
  // succeeds depends on the values sent.
  int64_t S = 0;
  uint64_t U = 0;
  double F = 0;
  std::vector<int64_t> L;
};
void DescribeRecord(RecordBuilder<Wide>& r) {
  r.Name("Numbers")
      .Field("S", &Wide::S)
      .Field("U", &Wide::U)
      .Field("F", &Wide::F)
      .Field("L", &Wide::L);
}
struct Narrow {
  int8_t S = 0;
  uint16_t U = 0;
  float F = 0;
  std::vector<int16_t> L;
};
void DescribeRecord(RecordBuilder<Narrow>& r) {
  r.Name("Numbers")
      .Field("S", &Narrow::S)
      .Field("U", &Narrow::U)
      .Field("F", &Narrow::F)
      .Field("L", &Narrow::L);
}

// What a sender with its own registry (ids from 64, nothing reserved) puts on a stream.
class Sender {
 public:
  Sender() : encoder_(sink_, registry_) {}
  // Returns the sender itself, so values line up on one stream in call order and a temporary can
  // be used, as in Sender().Send(x).bytes().
  template <typename T>
  Sender& Send(const T& value) {
    // A failed Encode is recorded without ending the test, and the chain goes on.
    Error error = encoder_.Encode(value);
    EXPECT_FALSE(error) << error.text();
    return *this;
  }
  // Returned by value, so the bytes stay valid after a temporary Sender is gone.
  std::string bytes() const { return sink_.data(); }
  TypeRegistry& registry() { return registry_; }

 private:
  // Declared before encoder_, which keeps references to the registry and the sink. Members are
  // destroyed in reverse order, so both outlive it.
  TypeRegistry registry_{false};
  StringSink sink_;
  RecordEncoder encoder_;
};

TEST(RecordCompat, ExtraFieldsOfEveryKindAreSkipped) {
  ArgsWithExtras sent;
  sent.ExtraBool = true;
  sent.IDEvento = "42";
  sent.ExtraInts = {1, -2, 3};
  sent.TipoEvento = "insert";
  sent.ExtraRecord = {"r", 5};
  // Seven characters of JSON and a NUL byte. The explicit length 8 keeps the NUL, at which a plain
  // C string would end.
  sent.Evento = std::string("{\"a\":1}\0", 8);
  sent.ExtraMap = {{"k", {"v", 6}}};
  sent.ExtraArray = {1.5f, -2};
  sent.ExtraComplex = {1, 2};
  sent.ExtraAny = InterfaceValue::Of(Small{"any", 7});
  sent.ExtraFloat = 2.5;
  sent.TipoProcesamiento = "sync";
  sent.ExtraBytes = "xyz";
  // Two inner lists, the first with one record and the second empty.
  sent.ExtraNested = {{{"n", 1}}, {}};
  sent.ExtraUint = 99;

  // The receiver knows no type by the name the interface value carries: skipping needs none.
  Sender host;
  // Has to come before Send, as encoding an interface value whose type has no registered name
  // fails. The name goes into the sender's registry, while the decoder below uses the global one.
  ASSERT_FALSE(host.registry().RegisterName<Small>("compat.Small"));
  // The second copy travels without definitions, since the encoder sends them once; the decoder
  // has to reuse what it kept from the first read.
  host.Send(sent).Send(sent).Send(std::string("after"));
  MemorySource source(host.bytes(), 7);
  RecordDecoder decoder(source);
  EventArgs args;
  ASSERT_FALSE(decoder.Decode(&args));
  // EventArgs is filled by position: TipoProcesamiento, TipoEvento, Evento, IDEvento.
  EXPECT_EQ(args, (EventArgs{"sync", "insert", std::string("{\"a\":1}\0", 8), "42"}));
  ASSERT_FALSE(decoder.Skip());  // the same value with no target
  std::string after;
  // The text arrives intact only if Decode and Skip each consumed one value and nothing beyond it.
  ASSERT_FALSE(decoder.Decode(&after));
  EXPECT_EQ(after, "after");
}

TEST(RecordCompat, MissingFieldsStayEmptyAndOrderDoesNotMatter) {
  Sender host;
  host.Send(ArgsMissingFields{"7", "B"});
  MemorySource source(host.bytes());
  RecordDecoder decoder(source);
  EventArgs args;
  ASSERT_FALSE(decoder.Decode(&args));
  EXPECT_EQ(args, (EventArgs{"", "B", "", "7"}));
}

TEST(RecordCompat, EmptyBytesArriveAbsent) {
  Sender host;
  host.Send(EventArgs{"p", "t", "", "i"});
  MemorySource source(host.bytes());
  RecordDecoder decoder(source);
  // Preset so that a field left alone can be told from one overwritten with an empty value.
  EventArgs args{"", "", "stale", ""};
  ASSERT_FALSE(decoder.Decode(&args));
  EXPECT_EQ(args.Evento, "stale");  // left alone: the sender left the field out
  EventArgs fresh;
  // A new decoder knows no definitions, so it has to read the stream from its beginning.
  MemorySource again(host.bytes());
  RecordDecoder decoder2(again);
  ASSERT_FALSE(decoder2.Decode(&fresh));
  EXPECT_EQ(fresh.Evento, "");
}

TEST(RecordCompat, WidthsDoNotMatterWhileValuesFit) {
  Sender host;
  // The first value sits on the limits of Narrow: -128 for int8_t, 65535 for uint16_t, 32767 and
  // -32768 for int16_t, while 1.5 is exact in a float. The next four break one field each: 128 is
  // above 127, 65536 above 65535, 1e300 above the largest float of about 3.4e38, and 40000 above
  // 32767. The last value fits again.
  host.Send(Wide{-128, 65535, 1.5, {32767, -32768}})
      .Send(Wide{128, 0, 0, {}})
      .Send(Wide{0, 65536, 0, {}})
      .Send(Wide{0, 0, 1e300, {}})
      .Send(Wide{0, 0, 0, {1, 40000}})
      .Send(Wide{1, 1, 1, {1}});
  MemorySource source(host.bytes());
  RecordDecoder decoder(source);
  Narrow n;
  ASSERT_FALSE(decoder.Decode(&n));
  EXPECT_EQ(n.S, -128);
  EXPECT_EQ(n.U, 65535);
  EXPECT_EQ(n.F, 1.5f);
  EXPECT_EQ(n.L, (std::vector<int16_t>{32767, -32768}));
  // A range failure costs one message, whose bytes are already consumed, so each call moves on to
  // the next value. A list element that does not fit is reported under its field's name, as 40000
  // is under L.
  EXPECT_EQ(decoder.Decode(&n).text(), "value for \"S\" out of range");
  EXPECT_EQ(decoder.Decode(&n).text(), "value for \"U\" out of range");
  EXPECT_EQ(decoder.Decode(&n).text(), "value for \"F\" out of range");
  EXPECT_EQ(decoder.Decode(&n).text(), "value for \"L\" out of range");
  // A new target, so that the 1 checked below can only come from the last message.
  Narrow last;
  ASSERT_FALSE(decoder.Decode(&last));  // the stream goes on after each failure
  EXPECT_EQ(last.S, 1);

  // Narrow to wide always fits.
  Sender narrow;
  // The negative values check that the sign survives widening, in a plain field and in a list
  // element.
  narrow.Send(Narrow{-1, 2, 0.5f, {-3}});
  MemorySource source2(narrow.bytes());
  RecordDecoder decoder2(source2);
  Wide w;
  ASSERT_FALSE(decoder2.Decode(&w));
  EXPECT_EQ(w.S, -1);
  EXPECT_EQ(w.U, 2u);
  EXPECT_EQ(w.F, 0.5);
  EXPECT_EQ(w.L, (std::vector<int64_t>{-3}));
}

TEST(RecordCompat, MismatchedRecordsFailWithTheirTexts) {
  // The type in parentheses is the receiver's own: text for IDEvento although an integer was sent,
  // bytes for Evento although text was sent. Values that are not records share one error text,
  // whether singleton or list.
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"signed IDEvento", Sender().Send(ArgsSignedId{"B", 7}).bytes(),
       "record: wrong type (text) for received field EventPluginArgs.IDEvento"},
      {"text Evento", Sender().Send(ArgsTextEvento{"x"}).bytes(),
       "record: wrong type (bytes) for received field EventPluginArgs.Evento"},
      {"no common field", Sender().Send(ArgsOtherFields{"a", "b"}).bytes(),
       "record: type mismatch: no fields matched compiling decoder for EventPluginArgs"},
      {"text for a record", Sender().Send(std::string("x")).bytes(),
       "record: type mismatch in decoder: want struct type EventPluginArgs; got non-struct"},
      {"list for a record", Sender().Send(std::vector<int32_t>{1}).bytes(),
       "record: type mismatch in decoder: want struct type EventPluginArgs; got non-struct"},
  };
  for (const auto& c : cases) {
    // The appended message has count 3, type id 6 for text (0C), a zero singleton delta and length
    // 0: an empty text.
    MemorySource source(c.bytes + Wire("03 0C 00 00"));
    RecordDecoder decoder(source);
    EventArgs args;
    EXPECT_EQ(decoder.Decode(&args).text(), c.error) << c.name;
    // Not empty beforehand, so the empty result shows that the appended message was really stored.
    std::string next = "x";
    EXPECT_FALSE(decoder.Decode(&next)) << c.name;  // the stream is still usable
    EXPECT_EQ(next, "");
  }
}

TEST(RecordCompat, FieldNamesMatchExactly) {
  Sender host;
  host.Send(ArgsLowerCaseName{"B", "7"});
  MemorySource source(host.bytes());
  RecordDecoder decoder(source);
  EventArgs args;
  ASSERT_FALSE(decoder.Decode(&args));
  // TipoEVento is skipped like any unknown field, so TipoEvento stays empty while IDEvento is
  // filled.
  EXPECT_EQ(args, (EventArgs{"", "", "", "7"}));
}

TEST(RecordCompat, IncompatibleKindsOutsideRecords) {
  // The argument `target` only chooses the local type; the decoded value is dropped. An empty
  // result means success.
  auto decode = [](const std::string& bytes, auto target) {
    MemorySource source(bytes);
    RecordDecoder decoder(source);
    return decoder.Decode(&target).text();
  };
  EXPECT_EQ(decode(Sender().Send(true).bytes(), std::string()),
            "record: decoding into local type text, received remote type bool");
  // The value 1 would fit, but signed and unsigned integers are different kinds and do not
  // convert. The next check covers the other direction.
  EXPECT_EQ(decode(Sender().Send(int32_t{1}).bytes(), uint32_t{0}),
            "record: decoding into local type uint32, received remote type int");
  EXPECT_EQ(decode(Sender().Send(uint8_t{1}).bytes(), int64_t{0}),
            "record: decoding into local type int64, received remote type uint");
  // A vector of uint8_t counts as bytes and not as a list of numbers, and text does not convert to
  // it.
  EXPECT_EQ(decode(Sender().Send(std::string("t")).bytes(), std::vector<uint8_t>()),
            "record: decoding into local type bytes, received remote type text");
  EXPECT_EQ(decode(Sender().Send(std::vector<int64_t>{1}).bytes(), std::vector<std::string>()),
            "record: decoding into local type list of text, received remote type list of int64");
  // The length is part of an array's type, so 3 against 2 fails although the elements agree.
  EXPECT_EQ(decode(Sender().Send(std::array<int8_t, 3>{}).bytes(), std::array<int8_t, 2>{}),
            "record: decoding into local type array of 2 int8, received remote type array of 3 "
            "int8");
  // The map is empty, so the failure comes from comparing the key types and not from decoding an
  // entry.
  EXPECT_EQ(
      decode(Sender().Send(std::map<std::string, int8_t>{}).bytes(), std::map<int32_t, int8_t>()),
      "record: decoding into local type map of int32 to int8, received remote type map of "
      "text to int8");
  EXPECT_EQ(decode(Sender().Send(2.0).bytes(), std::complex<double>()),
            "record: decoding into local type complex128, received remote type float");
  EXPECT_EQ(decode(Sender().Send(std::string("x")).bytes(), InterfaceValue()),
            "record: decoding into local type interface, received remote type text");
  // Compatible conversions across declarations.
  EXPECT_EQ(decode(Sender().Send(std::vector<int64_t>{1}).bytes(), std::vector<int8_t>()), "");
  // The record check reaches into lists: Label and N of Small have no match in ArgsMissingFields,
  // and the list fails with the record's own text.
  EXPECT_EQ(
      decode(Sender().Send(std::vector<Small>{{"a", 1}}).bytes(), std::vector<ArgsMissingFields>()),
      "record: type mismatch: no fields matched compiling decoder for EventPluginArgs");
  EXPECT_EQ(decode(Sender().Send(std::map<std::string, Small>{{"a", {"b", 1}}}).bytes(),
                   std::map<std::string, Small>()),
            "");
}

}  // namespace
}  // namespace whk
