#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace whk {
namespace {

using namespace std::chrono_literals;

// Whether another task finds `mu` free right now.
bool FreeElsewhere(Mutex& mu) {
  return std::async(std::launch::async,
                    [&mu] {
                      if (!mu.TryLock()) return false;
                      mu.Unlock();
                      return true;
                    })
      .get();
}

TEST(MutexLock, HoldsUntilDestroyedAndReleasesBetweenUnlockAndLock) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(FreeElsewhere(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeElsewhere(mu));
    lock.Lock();
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  EXPECT_TRUE(FreeElsewhere(mu));
  {
    // Unlocked at the end of the scope: the destructor leaves the mutex alone.
    MutexLock lock(mu);
    lock.Unlock();
  }
  EXPECT_TRUE(FreeElsewhere(mu));
  if (mu.TryLock()) {
    MutexLock adopted(mu, std::adopt_lock);
    EXPECT_FALSE(FreeElsewhere(mu));
  } else {
    ADD_FAILURE() << "the mutex was not free";
  }
  EXPECT_TRUE(FreeElsewhere(mu));
}

// Every wait gives the caller's hold back on return: the mutex is held again, and released
// exactly once by the caller's guard.
TEST(CondVar, WaitsReturnWithTheMutexHeld) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(cv.WaitUntil(mu, std::chrono::steady_clock::now() - 1ms));
    EXPECT_FALSE(FreeElsewhere(mu));
    EXPECT_FALSE(cv.WaitFor(mu, 0ms));
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  EXPECT_TRUE(FreeElsewhere(mu));

  std::thread notifier([&] {
    MutexLock lock(mu);
    ready = true;
    cv.NotifyAll();
  });
  {
    MutexLock lock(mu);
    while (!ready) cv.Wait(mu);
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  notifier.join();
  EXPECT_TRUE(FreeElsewhere(mu));
}

}  // namespace
}  // namespace whk
