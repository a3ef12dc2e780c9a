#include "base/base.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using tarn::Context;

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = Context::withCancel(Context::background());
  auto child = Context::withCancel(root);
  auto grandchild = Context::withCancel(child);
  child.cancel();
  EXPECT_FALSE(root.cancelled());
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_EQ(grandchild.err(), "context canceled");
  EXPECT_EQ(root.err(), "");
}

TEST(Context, DeadlineFiresAndIsInherited) {
  auto parent = Context::withTimeout(Context::background(), 30ms);
  auto child = Context::withTimeout(parent, 10s);
  ASSERT_TRUE(child.deadline().has_value());
  EXPECT_EQ(*child.deadline(), *parent.deadline()); // never later than the parent's
  EXPECT_TRUE(child.waitFor(5s));
  EXPECT_EQ(child.err(), "context deadline exceeded");
  EXPECT_EQ(parent.err(), "context deadline exceeded");
}

TEST(Context, PastDeadlineIsCancelledAtOnce) {
  auto c = Context::withDeadline(Context::background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(c.cancelled());
  EXPECT_EQ(*c.remaining(), Context::Clock::duration::zero());
}

TEST(Context, CallbacksRunOnceAndCanBeUnregistered) {
  auto c = Context::withCancel(Context::background());
  std::atomic<int> fired{0}, removed{0};
  auto keep = c.onCancel([&] { ++fired; });
  {
    auto gone = c.onCancel([&] { ++removed; });
  }
  std::thread t([&] { c.cancel(); });
  t.join();
  c.cancel();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  // Registering on a cancelled context runs the callback at once.
  auto late = c.onCancel([&] { ++fired; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, WaitForTimesOutWhileLive) {
  auto c = Context::withCancel(Context::background());
  EXPECT_FALSE(c.waitFor(10ms));
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  EXPECT_TRUE(c.waitFor(5s));
  t.join();
}
