/*
 * Checks how an Executor runs work on its own thread and how it shuts down. Plain locals written
 * on that thread are read after runAndWait returns; the stop tests use atomics. The shutdown cases
 * go from a timer that finishes in time, through one that outlasts the bound, to a stop called on
 * the executor's own thread.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <pthread.h>
#include <thread>
#include <vector>

#include "io/io.h"

namespace tarn::io {
namespace {

using namespace std::chrono_literals;

TEST(Executor, RunsPostedWorkInOrderOnItsNamedThread) {
  Executor ex("tarn-test-io");
  std::vector<int> seen;
  char name[16] = {};
  bool onThread = false;
  for (int i = 0; i < 3; ++i)
    ex.post([&seen, i] { seen.push_back(i); });
  // Queued behind the three posts, so its return means they have run and seen can be read without
  // a lock.
  ASSERT_TRUE(ex.runAndWait([&] {
    onThread = ex.onThread();
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
  }));
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(onThread);
  EXPECT_STREQ(name, "tarn-test-io");
  EXPECT_FALSE(ex.onThread());
}

TEST(Executor, RunAndWaitOnItsOwnThreadRunsInline) {
  Executor ex;
  bool inner = false;
  ASSERT_TRUE(ex.runAndWait([&] { ASSERT_TRUE(ex.runAndWait([&] { inner = true; })); }));
  EXPECT_TRUE(inner);
}

TEST(Executor, StopWaitsForPendingWorkThenJoins) {
  Executor ex;
  std::atomic<bool> fired{false};
  asio::steady_timer t(ex.context(), 20ms);
  t.async_wait([&](auto) { fired = true; });
  ex.stop();
  EXPECT_TRUE(fired);
  EXPECT_FALSE(ex.runAndWait([] {}));
  ex.stop(); // idempotent
}

TEST(Executor, StopAbandonsWorkPastItsBound) {
  std::atomic<bool> fired{false};
  {
    Executor ex;
    asio::steady_timer t(ex.context(), 1h);
    t.async_wait([&](auto) { fired = true; });
    ex.stop(50ms);
    EXPECT_FALSE(fired);
  }
  // The handler ignores its error code, so a wait cancelled by teardown would set this too if it
  // ran.
  EXPECT_FALSE(fired);
}

TEST(Executor, StopFromItsOwnThreadLeavesTheJoinToTheDestructor) {
  auto ex = std::make_unique<Executor>();
  Executor* raw = ex.get();
  std::atomic<bool> stopped{false};
  ex->post([&] {
    raw->stop();
    stopped = true;
  });
  while (!stopped)
    std::this_thread::sleep_for(1ms);
  ex.reset(); // must neither hang nor join itself
  SUCCEED();
}

} // namespace
} // namespace tarn::io
