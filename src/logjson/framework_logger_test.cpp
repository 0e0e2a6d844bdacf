/*
 * Checks the two line loggers, FrameworkLogger and TextLogger, by letting them write to real
 * descriptors and comparing the bytes read back. Most tests collect the output in a temporary
 * file, swap the varying timestamp for TS and compare whole lines. The clock tests cut the stamp
 * out instead, and either bracket it between two readings of the system clock or pin it with a
 * ManualEnv. The thread test writes to a pipe that a reader drains meanwhile, then takes each line
 * apart from the front with the Take helpers.
 */
#include "logjson/framework_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time_format.h"
#include "base/unique_fd.h"
#include "logjson/text_logger.h"
#include "support/manual_env.h"
#include "support/scoped_time_zone.h"

namespace whk {
namespace {

using testing::ScopedTimeZone;

// An unnamed temporary file standing in for standard error.
class CapturedOutput {
 public:
  CapturedOutput() : file_(std::tmpfile()) {}
  // Closing is the whole clean-up: a file from tmpfile is removed when it is closed. A logger
  // given fd() must therefore be done writing before this object goes.
  ~CapturedOutput() { IgnoreResult(std::fclose(file_)); }
  int fd() const { return ::fileno(file_); }
  // Returns everything written so far. pread takes its own offset and leaves the descriptor's
  // position alone, so reading does not move the place where a logger's next write lands.
  std::string Read() const {
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = ::pread(fd(), buffer, sizeof buffer, offset)) > 0) {
      out.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    return out;
  }

 private:
  std::FILE* file_;
};

// Ends with the quote that opens the value, so the value starts right after the match. A member
// whose value is a number is not matched.
constexpr std::string_view kTimestampKey = R"("@timestamp":")";

// The first timestamp value's position and length in `line`.
std::pair<size_t, size_t> FindTimestamp(const std::string& line) {
  const size_t key = line.find(kTimestampKey);
  if (key == std::string::npos) return {std::string::npos, 0};
  const size_t start = key + kTimestampKey.size();
  // The value runs to the next quote, which is enough for stamps because they hold no escaped
  // quotes.
  return {start, line.find('"', start) - start};
}

// The text with each line's timestamp replaced by TS, so whole lines can be compared.
std::string WithoutTimestamp(const std::string& text) {
  // Goes line by line because FindTimestamp reports only the first stamp of the text it is given.
  std::string out;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    // The line feed stays part of the line, and a last line without one runs to the end of the
    // text. A missing or doubled line feed therefore still shows in the comparison.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(begin, end - begin);
    const auto [start, length] = FindTimestamp(line);
    if (start != std::string::npos) line.replace(start, length, "TS");
    out += line;
    begin = end;
  }
  return out;
}

std::string TimestampOf(const std::string& line) {
  const auto [start, length] = FindTimestamp(line);
  // A line without a stamp gives an empty text, which then fails the shape and equality checks of
  // the callers.
  return start == std::string::npos ? "" : line.substr(start, length);
}

// True when `text` has the shape: '9' stands for any digit, other characters for themselves.
bool HasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A '9' in the shape demands a digit and not the character 9: "2024/03" has the shape
    // "9999/99", while "2024-03" fails at the slash.
    if (shape[i] == '9' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// Consumes a decimal number at the front of `text`.
bool TakeNumber(std::string_view& text, int& number) {
  // from_chars stops at the first character that is not part of the number, so "12,\"thread\""
  // gives 12 and leaves the comma in front. On failure both arguments stay as they were.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), number);
  if (result.ec != std::errc()) return false;
  text.remove_prefix(static_cast<size_t>(result.ptr - text.data()));
  return true;
}

// Removes the prefix only on a match, so a chain of calls joined by && stops at the first part
// that differs.
bool TakePrefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// Each case gets its own file and logger, so a line left by one case cannot reach the next. In the
// case that overrides the @ members the value "then" also comes out as TS, because
// WithoutTimestamp replaces whatever text stands under "@timestamp".
TEST(FrameworkLogger, WritesOneSortedJsonLinePerCall) {
  ScopedTimeZone zone("UTC");
  // Used in both positions: as a key NaN has a text, "NaN", but as a value it has no JSON form. In
  // the latter case all pairs go, so the "@message" override beside it is lost too and the line
  // keeps "m".
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Negated and passed as the odd trailing value, to show that a value without a key of its own
  // goes through the same check.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    LogLevel level;
    std::string message;
    std::vector<LogValue> kv;
    std::string expected;
  } cases[] = {
      {"trace line, no pairs",
       LogLevel::kTrace,
       "hello",
       {},
       R"({"@level":"trace","@message":"hello","@timestamp":"TS"})"},
      {"plugin address line",
       LogLevel::kDebug,
       "plugin address",
       {"address", "/tmp/plugin1840675312", "network", "unix"},
       R"({"@level":"debug","@message":"plugin address","@timestamp":"TS",)"
       R"("address":"/tmp/plugin1840675312","network":"unix"})"},
      {"odd trailing value",
       LogLevel::kInfo,
       "m",
       {"a", 1, "b"},
       R"({"@level":"info","@message":"m","@timestamp":"TS","EXTRA_VALUE_AT_END":"b","a":1})"},
      {"error value as its text",
       LogLevel::kError,
       "plugin init error",
       {"error", Error::New("listen unix /tmp/p: address already in use")},
       R"({"@level":"error","@message":"plugin init error","@timestamp":"TS",)"
       R"("error":"listen unix /tmp/p: address already in use"})"},
      {"escapes as the job message",
       LogLevel::kWarn,
       "<a>&b\"\n",
       {"q\"k", "line\nbreak\t\x01"},
       R"({"@level":"warn","@message":"\u003ca\u003e\u0026b\"\n","@timestamp":"TS",)"
       R"("q\"k":"line\nbreak\t\u0001"})"},
      {"@ keys replace the fixed members",
       LogLevel::kInfo,
       "original",
       {"@message", "replaced", "@level", 7, "@timestamp", "then"},
       R"({"@level":7,"@message":"replaced","@timestamp":"TS"})"},
      {"later pair with the same key wins",
       LogLevel::kInfo,
       "m",
       {"k", 1, "j", 0, "k", "two"},
       R"({"@level":"info","@message":"m","@timestamp":"TS","j":0,"k":"two"})"},
      {"keys in plain byte order",
       LogLevel::kInfo,
       "m",
       {"b", 1, "\xc3\xa9", 2, "B", 3, "_", 4, "a", 5, "@z", 6, "10", 7, "9", 8},
       // Digits sort before '@'; bytes above 0x7f after every ASCII byte.
       R"({"10":7,"9":8,"@level":"info","@message":"m","@timestamp":"TS","@z":6,"B":3,"_":4,)"
       "\"a\":5,\"b\":1,\"\xc3\xa9\":2}"},
      {"scalar values",
       LogLevel::kInfo,
       "m",
       {"t", true, "f", false, "n", nullptr, "i", -42, "u",
        std::numeric_limits<unsigned long long>::max(), "min",
        std::numeric_limits<long long>::min(), "none", Error()},
       R"({"@level":"info","@message":"m","@timestamp":"TS","f":false,"i":-42,)"
       R"("min":-9223372036854775808,"n":null,"none":null,"t":true,)"
       R"("u":18446744073709551615})"},
      {"doubles in shortest round-trip form",
       LogLevel::kInfo,
       "m",
       {"a", 0.1,
        "b", 1.5,
        "c", 100.0,
        "d", 1e21,
        "e", 1e20,
        "f", 1.5e-7,
        "g", 0.000001,
        "h", -2.5,
        "i", 123456789.125,
        "j", 5e-324,
        "k", 1.7976931348623157e308,
        "l", 0.0,
        "m", 1.0 / 3.0},
       R"({"@level":"info","@message":"m","@timestamp":"TS","a":0.1,"b":1.5,"c":100,)"
       R"("d":1e+21,"e":100000000000000000000,"f":1.5e-7,"g":0.000001,"h":-2.5,)"
       R"("i":123456789.125,"j":5e-324,"k":1.7976931348623157e+308,"l":0,)"
       R"("m":0.3333333333333333})"},
      {"keys that are not texts",
       LogLevel::kInfo,
       "m",
       {7, "seven", true, "t", 2.5, "x", Error::New("boom"), "e", nullptr, "n", nan, "q"},
       R"({"2.5":"x","7":"seven","@level":"info","@message":"m","@timestamp":"TS",)"
       R"("NaN":"q","boom":"e","null":"n","true":"t"})"},
      {"NaN value drops the pairs",
       LogLevel::kInfo,
       "m",
       {"a", 1, "@message", "x", "bad", nan},
       R"({"@level":"info","@message":"m","@timestamp":"TS",)"
       R"("@warn":"logging contained values that don't serialize to json"})"},
      {"infinite trailing value",
       LogLevel::kError,
       "m",
       {"a", 1, -inf},
       R"({"@level":"error","@message":"m","@timestamp":"TS",)"
       R"("@warn":"logging contained values that don't serialize to json"})"},
      {"level outside the five",
       static_cast<LogLevel>(6),
       "m",
       {},
       R"({"@level":"all","@message":"m","@timestamp":"TS"})"},
  };
  for (const Case& c : cases) {
    CapturedOutput output;
    FrameworkLogger logger(output.fd(), LogLevel::kTrace);
    // The vector converts to the span overload; the level methods take initializer lists and are
    // covered by the next test.
    logger.Log(c.level, c.message, c.kv);
    EXPECT_EQ(WithoutTimestamp(output.Read()), c.expected + "\n") << c.name;
  }
}

// Both loggers write to one file, the second after the first, so a single comparison shows which
// calls got through and in what order.
TEST(FrameworkLogger, LevelMethodsAndThreshold) {
  CapturedOutput output;
  FrameworkLogger all(output.fd());
  all.Trace("t");
  all.Debug("d");
  all.Info("i", {"k", 1});
  all.Warn("w");
  all.Error("e");
  // Level 0 is below kTrace, which is 1, so even the lowest named threshold drops it and the
  // expected text has no line for it.
  all.Log(static_cast<LogLevel>(0), "below trace");

  FrameworkLogger warn_and_up(output.fd(), LogLevel::kWarn);
  warn_and_up.Trace("no");
  warn_and_up.Debug("no");
  warn_and_up.Info("no");
  warn_and_up.Warn("w2");
  warn_and_up.Error("e2");
  // The threshold compares numbers: 9 is above kWarn, which is 4, so the line is written although
  // the level has no name, and it is labelled "all".
  warn_and_up.Log(static_cast<LogLevel>(9), "x");

  EXPECT_EQ(WithoutTimestamp(output.Read()),
            R"({"@level":"trace","@message":"t","@timestamp":"TS"})"
            "\n"
            R"({"@level":"debug","@message":"d","@timestamp":"TS"})"
            "\n"
            R"({"@level":"info","@message":"i","@timestamp":"TS","k":1})"
            "\n"
            R"({"@level":"warn","@message":"w","@timestamp":"TS"})"
            "\n"
            R"({"@level":"error","@message":"e","@timestamp":"TS"})"
            "\n"
            R"({"@level":"warn","@message":"w2","@timestamp":"TS"})"
            "\n"
            R"({"@level":"error","@message":"e2","@timestamp":"TS"})"
            "\n"
            R"({"@level":"all","@message":"x","@timestamp":"TS"})"
            "\n");
}

TEST(FrameworkLogger, TimestampIsLocalTimeWithMicroseconds) {
  struct Case {
    const char* zone;
    // The sign in a POSIX zone text is the reverse of the one in the stamp: "<-06>6" means six
    // hours behind UTC, hence "-06:00".
    const char* suffix;
  } cases[] = {{"UTC", "Z"}, {"<-06>6", "-06:00"}, {"<+0530>-5:30", "+05:30"}};
  for (const Case& c : cases) {
    // Must stay in force to the end of the loop body, because the bounds formatted below have to
    // use the same zone as the logger's stamp.
    ScopedTimeZone zone(c.zone);
    CapturedOutput output;
    FrameworkLogger logger(output.fd());
    const SystemTime before = std::chrono::system_clock::now();
    logger.Info("m");
    const SystemTime after = std::chrono::system_clock::now();
    const std::string stamp = TimestampOf(output.Read());
    const std::string_view suffix = c.suffix;
    EXPECT_TRUE(stamp.ends_with(suffix)) << c.zone << " " << stamp;
    // The shape is 26 characters with six fraction digits, so a stamp with trailing zeros cut off
    // would fail. For an empty stamp the subtraction wraps and substr clips it to the whole text,
    // so the check fails instead of throwing.
    EXPECT_TRUE(HasShape(std::string_view(stamp).substr(0, stamp.size() - suffix.size()),
                         "9999-99-99T99:99:99.999999"))
        << stamp;
    // Same zone, same width: text order is time order.
    EXPECT_LE(FormatRfc3339Local(before, true), stamp) << c.zone;
    // Both bounds admit equality, since the readings may fall in the same microsecond.
    EXPECT_GE(FormatRfc3339Local(after, true), stamp) << c.zone;
  }
}

// The timestamps come from the logger's Env: a fixed clock gives exact texts.
TEST(FrameworkLogger, TimestampsReadTheGivenClock) {
  // The start is 14:05:09 UTC on 7 March 2024. Ten hours later it is 00:05:09 on the 8th, and
  // 05:35:09 at +05:30, so the last case also crosses a date line. The 7 microseconds of the
  // second case check the zero padding.
  const struct {
    const char* zone;
    std::chrono::microseconds past_start;
    const char* json_stamp;
    const char* text_stamp;
  } cases[] = {
      {"UTC", std::chrono::microseconds(123456), "2024-03-07T14:05:09.123456Z",
       "2024/03/07 14:05:09"},
      {"<-06>6", std::chrono::microseconds(7), "2024-03-07T08:05:09.000007-06:00",
       "2024/03/07 08:05:09"},
      {"<+0530>-5:30", std::chrono::hours(10), "2024-03-08T05:35:09.000000+05:30",
       "2024/03/08 05:35:09"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    // The loggers keep a reference to this clock, so it is declared before them and outlives both
    // temporaries.
    testing::ManualEnv env(testing::ManualEnv::DefaultStart() + c.past_start);
    CapturedOutput json;
    FrameworkLogger(json.fd(), LogLevel::kTrace, env).Info("m");
    EXPECT_EQ(TimestampOf(json.Read()), c.json_stamp) << c.zone;
    CapturedOutput text;
    TextLogger(text.fd(), env).Print("m");
    // The text stamp has whole seconds, so the microseconds added to the start do not appear here.
    EXPECT_EQ(text.Read(), std::string(c.text_stamp) + " m\n") << c.zone;
  }
}

TEST(FrameworkLogger, LinesFromManyThreadsStayWhole) {
  PipeFds pipe;
  ASSERT_TRUE(OpenPipe(pipe, O_CLOEXEC));
  std::string received;
  // Has to run while the writers do: they send over 9.6 million bytes, far more than a pipe holds,
  // and would block without a reader. Only this thread touches `received` until it is joined.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(pipe.read.get(), buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<size_t>(n));
    }
  });

  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 200;
  {
    FrameworkLogger logger(pipe.write.get());
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop changes it while the threads
      // start.
      writers.emplace_back([&logger, t] {
        // Longer than the pipe's atomic write size, so only the lock keeps lines whole.
        const std::string payload(6000, static_cast<char>('a' + t));
        for (int i = 0; i < kLinesPerThread; ++i) {
          logger.Info("m", {"thread", t, "seq", i, "payload", payload});
        }
      });
    }
    // All writers must be finished before the logger they share leaves this scope.
    for (std::thread& writer : writers) writer.join();
  }
  pipe.write.reset();  // the end of the stream lets the reader finish
  reader.join();

  // A missing entry starts at 0, which is the first sequence number of each thread.
  std::map<int, int> next_seq;
  size_t start = 0;
  int lines = 0;
  while (start < received.size()) {
    const size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = received.substr(start, end - start);
    // {"@level":"info","@message":"m","@timestamp":"...","payload":"xxx...","seq":N,"thread":T}
    std::string_view rest = line;
    int seq = -1;
    int thread = -1;
    char fill = 0;
    // The members come sorted by key, so payload and seq precede thread although the call passes
    // thread first. The fill character is peeked, not consumed, and then 6000 copies of it are
    // demanded: one byte from another thread's line breaks the match. The final comparison rules
    // out anything after the object.
    const bool parsed =
        TakePrefix(rest, R"({"@level":"info","@message":"m","@timestamp":")") &&
        TakePrefix(rest, TimestampOf(line)) && TakePrefix(rest, R"(","payload":")") &&
        !rest.empty() && (fill = rest[0]) != 0 &&
        TakePrefix(rest, std::string(6000, fill) + R"(","seq":)") && TakeNumber(rest, seq) &&
        TakePrefix(rest, R"(,"thread":)") && TakeNumber(rest, thread) && rest == "}";
    ASSERT_TRUE(parsed) << line.substr(0, 200);
    // Ties the payload to the thread named in the same line: thread 3 writes only 'd'.
    EXPECT_EQ(fill, 'a' + thread);
    // Each thread's lines keep their order.
    EXPECT_EQ(seq, next_seq[thread]++);
    ++lines;
    start = end + 1;
  }
  // The sequence check cannot notice lines missing from a thread's end; the total of 8 times 200,
  // 1600, does.
  EXPECT_EQ(lines, kThreads * kLinesPerThread);
}

// The empty text still gets its line feed, because the blank after the stamp is then the last
// character of the line. A line feed inside the text stays as it is, with no second stamp.
TEST(TextLogger, WritesLocalDateTimeTextAndOneLineFeed) {
  ScopedTimeZone zone("<-06>6");
  struct Case {
    std::string text;
    std::string expected_tail;
  } cases[] = {
      {"hello world", " hello world\n"},
      {"ends in a line feed\n", " ends in a line feed\n"},
      {"", " \n"},
      {"two\nlines", " two\nlines\n"},
  };
  for (const Case& c : cases) {
    CapturedOutput output;
    const SystemTime before = std::chrono::system_clock::now();
    TextLogger(output.fd()).Print(c.text);
    const SystemTime after = std::chrono::system_clock::now();
    const std::string line = output.Read();
    // The stamp, as in "2024/03/07 14:05:09", takes 19 characters. A shorter line has to end the
    // test here, since substr(19) below would throw on it.
    ASSERT_GE(line.size(), 19u);
    const std::string stamp = line.substr(0, 19);
    EXPECT_TRUE(HasShape(stamp, "9999/99/99 99:99:99")) << line;
    EXPECT_LE(FormatLocalDateTime(before), stamp);
    EXPECT_GE(FormatLocalDateTime(after), stamp);
    EXPECT_EQ(line.substr(19), c.expected_tail);
  }
}

}  // namespace
}  // namespace whk
