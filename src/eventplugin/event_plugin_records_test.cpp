// The contract's records against the host's bytes.
#include "eventplugin/event_plugin_records.h"

#include <gtest/gtest.h>

#include <string>

#include "rpc/record_codec.h"

namespace whk {
namespace {

// Collects the values as raw bytes in a string. Building it with push_back keeps zero bytes, at
// which a C string literal converted to std::string would end.
std::string Hex(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Decodes bytes written out by hand rather than produced by RecordEncoder, so a change made to
// encoder and decoder alike still shows up here.
TEST(EventPluginRecords, HostArgumentDecodes) {
  // The host's definition of EventPluginArgs under id 65, then a value whose four fields hold
  // A, B, the bytes 7B 7D and 7.
  const std::string stream = Hex({0x5A, 0xFF, 0x81, 0x03, 0x01, 0x01, 0x0F}) + "EventPluginArgs" +
                             Hex({0x01, 0xFF, 0x82, 0x00, 0x01, 0x04, 0x01, 0x11}) +
                             "TipoProcesamiento" + Hex({0x01, 0x0C, 0x00, 0x01, 0x0A}) +
                             "TipoEvento" + Hex({0x01, 0x0C, 0x00, 0x01, 0x06}) + "Evento" +
                             Hex({0x01, 0x0A, 0x00, 0x01, 0x08}) + "IDEvento" +
                             Hex({0x01, 0x0C, 0x00, 0x00, 0x00}) +
                             Hex({0x10, 0xFF, 0x82, 0x01, 0x01, 0x41, 0x01, 0x01, 0x42, 0x01, 0x02,
                                  0x7B, 0x7D, 0x01, 0x01, 0x37, 0x00});
  MemorySource source(stream);
  RecordDecoder decoder(source);
  EventPluginArgs args;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(decoder.Decode(&args));
  EXPECT_EQ(args, (EventPluginArgs{"A", "B", "{}", "7"}));
}

// Encoder and decoder share one DescribeRecord, so this proves only that they agree with each
// other, not that the bytes suit the host. Each field has its own value, so two swapped on one
// side would show.
TEST(EventPluginRecords, ConfigRoundTrips) {
  StringSink sink;
  RecordEncoder encoder(sink);
  const ConfigMYSQL config{"user", "secret", "db.local", "3306", "events"};
  ASSERT_FALSE(encoder.Encode(config));
  MemorySource source(sink.data());
  RecordDecoder decoder(source);
  ConfigMYSQL back;
  ASSERT_FALSE(decoder.Decode(&back));
  EXPECT_EQ(back, config);
}

}  // namespace
}  // namespace whk
