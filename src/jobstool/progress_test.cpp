// The progress line of long operator work: figures, rate, time left and their edge cases.
#include "jobstool/progress.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace whk {
namespace {

using std::chrono::milliseconds;

TEST(FormatProgressTest, Table) {
  struct Case {
    uint64_t done;
    uint64_t total;
    milliseconds elapsed;
    std::string line;
  };
  // The rows cover both causes of an unmeasured rate (no job done, no time elapsed), the switch to
  // whole numbers from 10/s, each duration form, a zero total, and done beyond total, which still
  // reads 100%. Times round down: 91 jobs left at 4.5/s take 20.2 s, shown as 20s.
  const std::vector<Case> cases = {
      {0, 5000, milliseconds(0), "replay: 0/5000 (0%), -/s, time left unknown"},
      {0, 5000, milliseconds(4000), "replay: 0/5000 (0%), -/s, time left unknown"},
      {10, 5000, milliseconds(0), "replay: 10/5000 (0%), -/s, time left unknown"},
      {1200, 5000, milliseconds(4000), "replay: 1200/5000 (24%), 300/s, about 12s left"},
      {9, 100, milliseconds(2000), "replay: 9/100 (9%), 4.5/s, about 20s left"},
      {1, 1000, milliseconds(1000), "replay: 1/1000 (0%), 1.0/s, about 16m39s left"},
      {1, 100000, milliseconds(1000), "replay: 1/100000 (0%), 1.0/s, about 27h46m left"},
      {99, 100, milliseconds(99000), "replay: 99/100 (99%), 1.0/s, about 1s left"},
      {5000, 5000, milliseconds(16200), "replay: 5000/5000 (100%), 309/s, done in 16s"},
      {150, 150, milliseconds(125000), "replay: 150/150 (100%), 1.2/s, done in 2m05s"},
      {0, 0, milliseconds(0), "replay: 0/0 (100%), -/s, done in 0s"},
      {3, 2, milliseconds(10), "replay: 3/2 (100%), 300/s, done in 0s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatProgress("replay", c.done, c.total, c.elapsed), c.line)
        << c.done << "/" << c.total << " in " << c.elapsed.count() << " ms";
  }
}

// Each drawing goes back to the start of the line and covers a longer previous one; the line
// ends once, when finished.
TEST(ProgressLineTest, DrawsInPlaceAndEndsTheLineOnce) {
  std::ostringstream out;
  {
    // The inner block destroys the line before the text is read, so a line end written by the
    // destructor would be seen.
    ProgressLine line(out, "purge");
    line.Update(0, 12345);
    // Usually falls within kRedrawEvery of the first drawing, yet is drawn because it reaches the
    // total.
    line.Update(12345, 12345);
    line.Finish();
    line.Finish();
  }
  const std::string text = out.str();
  ASSERT_EQ(text.rfind("\rpurge: 0/12345 (0%), -/s, time left unknown", 0), 0u) << text;
  const size_t second = text.find("\rpurge: 12345/12345 (100%), ");
  ASSERT_NE(second, std::string::npos) << text;
  // The first line end is also the last character, so there is exactly one despite two Finish
  // calls and the destructor.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  const size_t first_width = second - 1;
  // Leaves out the final line end and the second carriage return. If both updates fall in the
  // first millisecond, the second text has 42 characters against 43, so this holds only thanks to
  // one space of padding.
  EXPECT_GE(text.size() - 1 - second - 1, first_width) << "the second drawing covers the first";
}

TEST(ProgressLineTest, NothingDrawnWritesNothing) {
  // The destructor calls Finish, which must not end a line that was never begun.
  std::ostringstream out;
  { ProgressLine line(out, "replay"); }
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace whk
