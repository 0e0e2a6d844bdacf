/*
 * Runs ParseEventLine over accepted and refused lines, and EventResultLine over a success and a
 * failure. Refused lines are compared by their complete message, so rewording an error, or a
 * change in RapidJSON's own texts, shows up here.
 */
#include "hosttool/event_line.h"

#include <gtest/gtest.h>

namespace whk {
namespace {

TEST(EventLine, DecodesEachFieldForm) {
  struct Case {
    const char* line;
    // Filled in the order processing, type, body, id, which differs from the order of the keys in
    // the lines.
    EventPluginArgs want;
  };
  const Case cases[] = {
      {R"({"type":"alta","id":17,"body":{"a":[1,"x"]}})",
       {"mysql", "alta", R"({"a":[1,"x"]})", "17"}},
      {R"({"type":"baja","id":"A-9","body":"raw <text>\n","processing":"batch"})",
       {"batch", "baja", "raw <text>\n", "A-9"}},
      {R"({"type":"alta"})", {"mysql", "alta", "", ""}},
      {R"({"type":"alta","id":18446744073709551615,"body":null})",
       {"mysql", "alta", "", "18446744073709551615"}},
      {R"( {"body":[1,2],"type":"alta","id":-3} )", {"mysql", "alta", "[1,2]", "-3"}},
  };
  // Among the forms are an id too large for a signed integer, a null body that becomes empty, and
  // an object with its keys rearranged and blanks around it.
  for (const Case& c : cases) {
    Result<EventPluginArgs> got = ParseEventLine(c.line);
    ASSERT_TRUE(got.ok()) << c.line << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

TEST(EventLine, RejectsWhatWouldSendAWrongEvent) {
  struct Case {
    const char* line;
    const char* error;
  };
  // "Body" with a capital is an unknown key, since names are compared exactly. Offsets count from
  // zero: {"type":"alta"} takes up 0 to 14, so the stray x after the blank is reported at 16.
  const Case cases[] = {
      {R"({"id":1})", "\"type\" is missing"},
      {R"({"type":1})", "\"type\" must be a string"},
      {R"({"type":"alta","id":1.5})", "\"id\" must be a string or an integer"},
      {R"({"type":"alta","Body":"x"})", "unknown key \"Body\" (known: type, id, body, processing)"},
      {R"(["alta"])", "an event must be a JSON object"},
      {R"({"type":"alta"} x)",
       "invalid JSON at offset 16: The document root must not be followed by other values."},
      {R"({"type":)", "invalid JSON at offset 8: Invalid value."},
  };
  for (const Case& c : cases) {
    Result<EventPluginArgs> got = ParseEventLine(c.line);
    ASSERT_FALSE(got.ok()) << c.line;
    EXPECT_EQ(got.error().text(), c.error) << c.line;
  }
}

// A success with an empty reply still has a "reply" key, and quotes inside an error text come out
// escaped.
TEST(EventLine, ResultLinesAreJson) {
  EXPECT_EQ(EventResultLine(3, "17", Result<std::string>(std::string())),
            R"({"line":3,"id":"17","ok":true,"reply":""})");
  EXPECT_EQ(
      EventResultLine(4, "", Result<std::string>(Error::New("Failed to send message: \"x\""))),
      R"({"line":4,"id":"","ok":false,"error":"Failed to send message: \"x\""})");
}

}  // namespace
}  // namespace whk
