#include "rpc/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/rpc_test_util.h"

namespace whk {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, ABlockedTaskDelaysNoOtherAndIdleThreadsAreReused) {
  TaskPool pool;
  testing::Gate gate;
  testing::Gate second_ran;
  ASSERT_TRUE(pool.Run([&] { gate.Wait(); }));
  ASSERT_TRUE(pool.Run([&] { second_ran.Open(); }));
  second_ran.Wait();  // would hang if the second task queued behind the first
  EXPECT_EQ(pool.threads(), 2u);
  // Sequential short tasks reuse the idle thread instead of starting new ones.
  for (int i = 0; i < 50; ++i) {
    testing::Gate done;
    ASSERT_TRUE(pool.Run([&] { done.Open(); }));
    done.Wait();
    while (pool.idle_threads() == 0) std::this_thread::yield();  // back on the idle list
  }
  EXPECT_LE(pool.threads(), 3u);
  gate.Open();
}

TEST(TaskPool, IdleThreadsEndAndTheDestructorWaitsForRunningTasks) {
  std::atomic<int> finished{0};
  {
    TaskPool pool(1ms);
    testing::Gate done;
    ASSERT_TRUE(pool.Run([&] { done.Open(); }));
    done.Wait();
    for (int i = 0; i < 1000 && pool.threads() > 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool.threads(), 0u);
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(pool.Run([&] {
        std::this_thread::sleep_for(20ms);
        ++finished;
      }));
    }
  }
  EXPECT_EQ(finished.load(), 4);
}

}  // namespace
}  // namespace whk
