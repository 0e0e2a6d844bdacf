#include "jobqueue/ordered_progress.h"

#include <gtest/gtest.h>

#include <string>

namespace whk {
namespace {

using namespace std::chrono_literals;
using Entry = OrderedProgress::Entry;

// The progress a head keeps while it waits for its third attempt, or for its dead letter.
Entry Progressed(bool spent) {
  Entry entry;
  entry.attempt = 3;
  entry.due = OrderedProgress::Clock::time_point() + 42s;
  entry.spent = spent;
  entry.last_error = "500";
  entry.first_taken = std::chrono::system_clock::time_point() + 7s;
  return entry;
}

void ExpectFresh(const Entry& entry) {
  EXPECT_EQ(entry.attempt, 1);
  EXPECT_EQ(entry.due, OrderedProgress::Clock::time_point());
  EXPECT_FALSE(entry.spent);
  EXPECT_EQ(entry.last_error, "");
  EXPECT_NE(entry.first_taken, std::chrono::system_clock::time_point() + 7s);
}

// A head handed back comes again as a redelivery of the same body, and goes on where it was;
// any other job, or the same body handed out as new, starts at its first attempt with nothing
// of the old head's due time or spent mark.
TEST(OrderedProgressTest, OnlyTheSameJobRedeliveredGoesOnWhereItWas) {
  struct Case {
    const char* name;
    const char* queue;
    const char* body;
    bool redelivered;
    bool resumes;
  };
  for (const bool spent : {false, true}) {
    for (const Case& c : {
             Case{"the same job, redelivered", "q", "\"a\"", true, true},
             Case{"another job, redelivered", "q", "\"b\"", true, false},
             Case{"the same body, handed out as new", "q", "\"a\"", false, false},
             Case{"the same body on another queue", "r", "\"a\"", true, false},
         }) {
      SCOPED_TRACE(std::string(c.name) + (spent ? ", spent" : ", not spent"));
      OrderedProgress progress;
      progress.Resume("q", "\"a\"", false);
      progress.Remember("q", "\"a\"", Progressed(spent));
      const Entry resumed = progress.Resume(c.queue, c.body, c.redelivered);
      if (c.resumes) {
        EXPECT_EQ(resumed.attempt, 3);
        EXPECT_EQ(resumed.due, Progressed(spent).due);
        EXPECT_EQ(resumed.spent, spent);
        EXPECT_EQ(resumed.last_error, "500");
        EXPECT_EQ(resumed.first_taken, Progressed(spent).first_taken);
      } else {
        ExpectFresh(resumed);
      }
    }
  }
}

// Once the head is placed, a redelivered copy of the same body (the host's call made again
// after a failure that had queued the job) is a job of its own: it starts afresh.
TEST(OrderedProgressTest, PlacedHeadIsForgotten) {
  OrderedProgress progress;
  progress.Resume("q", "\"a\"", false);
  progress.Remember("q", "\"a\"", Progressed(true));
  progress.Remember("r", "\"a\"", Progressed(false));
  progress.Forget("q");
  ExpectFresh(progress.Resume("q", "\"a\"", true));
  // The other queue's head is untouched.
  EXPECT_EQ(progress.Resume("r", "\"a\"", true).attempt, 3);
}

// A job replaced by a new head is not found again: the new head's fresh entry took its place.
TEST(OrderedProgressTest, NewHeadReplacesTheOldOnesProgress) {
  OrderedProgress progress;
  progress.Remember("q", "\"a\"", Progressed(false));
  progress.Resume("q", "\"b\"", false);
  ExpectFresh(progress.Resume("q", "\"a\"", true));
}

// The metrics read a queue's waiting jobs at most once a second, each queue on its own.
TEST(OrderedProgressTest, CountDueOncePerSecondPerQueue) {
  OrderedProgress progress;
  const auto t0 = OrderedProgress::Clock::time_point() + 100s;
  EXPECT_TRUE(progress.CountDue("q", t0));
  EXPECT_FALSE(progress.CountDue("q", t0 + 999ms));
  EXPECT_TRUE(progress.CountDue("r", t0 + 999ms));
  EXPECT_TRUE(progress.CountDue("q", t0 + 1s));
}

}  // namespace
}  // namespace whk
