// Feeds arbitrary bytes to a RecordDecoder as one stream and reads values into a rotation of
// local types until the stream breaks. The first input byte picks the rotation's start and
// how the source splits its reads. Values that decode are encoded again and must decode to
// the same value.
#include <array>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rpc/record_codec.h"
#include "rpc/rpc_headers.h"

namespace whk {
namespace {

// The defaulted equality compares every field, which CheckRoundTrip relies on to match a value
// against its second decoding.
struct Args {
  std::string TipoProcesamiento;
  std::string TipoEvento;
  std::string Evento;
  std::string IDEvento;
  bool operator==(const Args&) const = default;
};
void DescribeRecord(RecordBuilder<Args>& r) {
  // Evento is a std::string in memory but is described with BytesField, unlike the other three,
  // which go through Field.
  r.Name("EventPluginArgs")
      .Field("TipoProcesamiento", &Args::TipoProcesamiento)
      .Field("TipoEvento", &Args::TipoEvento)
      .BytesField("Evento", &Args::Evento)
      .Field("IDEvento", &Args::IDEvento);
}

struct Item {
  std::string Label;
  int16_t N = 0;
  bool operator==(const Item&) const = default;
};
void DescribeRecord(RecordBuilder<Item>& r) {
  r.Name("Item").Field("Label", &Item::Label).Field("N", &Item::N);
}

// Next makes the type recursive, so one Rich can hold another. It declares no operator==, so the
// rotation reads it with DecodeOne and does not hand it to CheckRoundTrip.
struct Rich {
  bool B = false;
  int8_t I8 = 0;
  int64_t I64 = 0;
  uint16_t U16 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::complex<float> C64;
  std::string Text;
  std::vector<uint8_t> Bytes;
  Item Rec;
  std::vector<Item> Items;
  std::vector<std::vector<int32_t>> Nested;
  std::array<uint8_t, 3> Arr{};
  std::map<std::string, Item> Map;
  std::optional<int32_t> Opt;
  std::unique_ptr<Rich> Next;
  InterfaceValue Any;
};
void DescribeRecord(RecordBuilder<Rich>& r) {
  r.Name("Rich")
      .Field("B", &Rich::B)
      .Field("I8", &Rich::I8)
      .Field("I64", &Rich::I64)
      .Field("U16", &Rich::U16)
      .Field("U64", &Rich::U64)
      .Field("F32", &Rich::F32)
      .Field("F64", &Rich::F64)
      .Field("C64", &Rich::C64)
      .Field("Text", &Rich::Text)
      .Field("Bytes", &Rich::Bytes)
      .Field("Rec", &Rich::Rec)
      .Field("Items", &Rich::Items)
      .Field("Nested", &Rich::Nested)
      .Field("Arr", &Rich::Arr)
      .Field("Map", &Rich::Map)
      .Field("Opt", &Rich::Opt)
      .Field("Next", &Rich::Next)
      .Field("Any", &Rich::Any);
}

// True only when all five registrations return no error; && stops at the first that fails.
bool RegisterNames() {
  TypeRegistry& r = TypeRegistry::Global();
  return !r.RegisterName<Item>("Item") && !r.RegisterName<std::string>("text") &&
         !r.RegisterName<int64_t>("int64") && !r.RegisterName<Rich>("Rich") &&
         !r.RegisterName<std::vector<Item>>("Items");
}

// Encodes `value` on a fresh stream and decodes it back; the two must agree.
template <typename T>
void CheckRoundTrip(const T& value) {
  StringSink sink;
  RecordEncoder encoder(sink);
  // The value came out of a successful decode, so failing to encode it or to read it back is a
  // finding, just as a mismatch is.
  if (Error e = encoder.Encode(value); e) std::abort();
  MemorySource source(sink.data());
  RecordDecoder decoder(source);
  T back{};
  if (Error e = decoder.Decode(&back); e) std::abort();
  if (!(back == value)) std::abort();
}

// For types that are not compared afterwards: the outcome is dropped, because a refused value is
// normal for arbitrary bytes.
template <typename T>
void DecodeOne(RecordDecoder& decoder) {
  T value{};
  (void)decoder.Decode(&value).ok();
}

// A failed decode is passed over; only a value that was read successfully goes on to the round
// trip, on streams of its own, so the fuzzed decoder's position is not disturbed.
template <typename T>
void DecodeAndCheck(RecordDecoder& decoder) {
  T value{};
  if (decoder.Decode(&value).ok()) CheckRoundTrip(value);
}

}  // namespace
}  // namespace whk

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace whk;
  // The fuzzer calls this function many times in one process while the registry is global, so the
  // static registers the names once.
  static const bool registered = RegisterNames();
  if (!registered) std::abort();
  // Without a control byte, data[0] would be out of bounds and size - 1 would wrap round.
  if (size == 0) return 0;
  const uint8_t control = data[0];
  // With the top bit set, the low three bits give a read size from 1 to 8 bytes. The same bits
  // also belong to the rotation's start: 0x83 means reads of 4 bytes and a start at case 3.
  MemorySource source(std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
                      (control & 0x80) ? 1 + (control & 7) : SIZE_MAX);
  RecordDecoder decoder(source, TypeRegistry::Global(), RecordDecoderOptions{.buffer_size = 64});
  // At most 64 steps, so the loop ends even if errors never break the decoder. Starts 14 and 15
  // wrap to cases 0 and 1: control 0x0F runs i from 15 to at most 78, beginning with Args.
  for (unsigned i = control & 0x0F; !decoder.broken() && i < (control & 0x0F) + 64u; ++i) {
    switch (i % 14) {
      case 0:
        DecodeAndCheck<Request>(decoder);
        break;
      case 1:
        DecodeAndCheck<Args>(decoder);
        break;
      case 2:
        DecodeAndCheck<Response>(decoder);
        break;
      case 3:
        DecodeAndCheck<std::string>(decoder);
        break;
      case 4:
        DecodeAndCheck<bool>(decoder);
        break;
      case 5:
        DecodeAndCheck<uint32_t>(decoder);
        break;
      case 6:
        DecodeOne<Rich>(decoder);
        break;
      case 7:
        (void)decoder.Skip().ok();
        break;
      case 8:
        DecodeOne<InterfaceValue>(decoder);
        break;
      case 9:
        DecodeAndCheck<std::vector<Item>>(decoder);
        break;
      case 10:
        DecodeAndCheck<std::map<int32_t, std::string>>(decoder);
        break;
      case 11:
        DecodeAndCheck<std::vector<uint8_t>>(decoder);
        break;
      case 12:
        DecodeAndCheck<EmptyRecord>(decoder);
        break;
      // Reached only when i % 14 is 13: the recursive record again, this time behind a pointer at
      // the top level.
      default:
        DecodeOne<std::unique_ptr<Rich>>(decoder);
        break;
    }
  }
  return 0;
}
