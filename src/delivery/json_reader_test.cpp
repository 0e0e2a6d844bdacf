/*
 * Checks ReadJson and ToValidUtf8 directly, without the message layer on top. A Recorder turns the
 * callbacks into one line of text, so a JSON case is compared through a single string that shows
 * the order, kind and exact content of its events. Each case needs a fresh Recorder, because its
 * line only grows.
 */
#include "delivery/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "support/concat.h"

namespace whk {
namespace {

using namespace std::string_literals;

// Writes the events as one line: N<number> S<string> K<key> { } [ ] null true false.
class Recorder final : public JsonEvents {
 public:
  std::string events;

  void Null() override { Add("null"); }
  void Bool(bool value) override { Add(value ? "true" : "false"); }
  void Number(std::string_view text) override { Add(::whk::testing::Concat({"N", text})); }
  void String(std::string_view value) override { Add(::whk::testing::Concat({"S", value})); }
  void StartObject() override { Add("{"); }
  void Key(std::string_view key) override { Add(::whk::testing::Concat({"K", key})); }
  void EndObject() override { Add("}"); }
  void StartArray() override { Add("["); }
  void EndArray() override { Add("]"); }

 private:
  void Add(const std::string& event) {
    if (!events.empty()) events += ' ';
    events += event;
  }
};

TEST(ReadJson, DeliversValuesInOrderWithExactNumberTexts) {
  struct Case {
    std::string json;
    // Held as std::string, not as a char pointer, so that the last case, written with the s
    // suffix, can expect NUL bytes inside a key and a value.
    std::string events;
  } cases[] = {
      {"[0,-0,1.5e+10,-12E-3,1e999,123456789012345678901234567890,2.50]",
       "[ N0 N-0 N1.5e+10 N-12E-3 N1e999 N123456789012345678901234567890 N2.50 ]"},
      {"7", "N7"},
      {" -1.0e-400 ", "N-1.0e-400"},
      {R"({"a":{"b":[true,false,null]},"c":"d"})", "{ Ka { Kb [ true false null ] } Kc Sd }"},
      {R"(["\ud834\udd1e","\udd1e\ud834","x\ud834"])",
       "[ S\xf0\x9d\x84\x9e S\xef\xbf\xbd\xef\xbf\xbd Sx\xef\xbf\xbd ]"},
      // Escapes that only look like escapes are left alone.
      {R"(["\\ud800","\\\ud800"])", "[ S\\ud800 S\\\xef\xbf\xbd ]"},
      {"[\"\xff\"]", "[ S\xff ]"},
      {R"({"k\u0000":"a\u0000b"})", "{ Kk\0 Sa\0b }"s},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    const Error error = ReadJson(c.json, recorder);
    EXPECT_FALSE(error) << c.json << ": " << error.text();
    EXPECT_EQ(recorder.events, c.events) << c.json;
  }
}

TEST(ToValidUtf8, ReplacesEachInvalidByte) {
  EXPECT_EQ(ToValidUtf8("plain \xc3\xa9\xf0\x9f\x98\x80"), "plain \xc3\xa9\xf0\x9f\x98\x80");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape.
  EXPECT_EQ(ToValidUtf8("a\xff"
                        "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(ToValidUtf8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
  // ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids, so the three bytes are
  // replaced one by one.
  EXPECT_EQ(ToValidUtf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(ToValidUtf8(""), "");
}

}  // namespace
}  // namespace whk
