// How a transport ends: its stop once, then its steps in order; a close from one of its own
// threads must not wait for that thread.

#include "transport/thread_owner.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tarn::transport::detail {
namespace {

using namespace std::chrono_literals;

TEST(ThreadOwner, StopsOnceThenEndsItsThreadsInOrder) {
  std::atomic<bool> stopping{false};
  std::atomic<int> stops{0};
  std::string order; // written by the closing thread only
  auto worker = [&] {
    return std::thread([&] {
      while (!stopping.load())
        std::this_thread::sleep_for(1ms);
    });
  };
  std::thread a = worker();
  std::thread b = worker();
  {
    ThreadOwner owner(
        [&] {
          ++stops;
          stopping = true;
        },
        {&a, std::function<void()>([&] { order += a.joinable() ? "?" : "runner "; }), &b});
    owner.close();
    EXPECT_FALSE(a.joinable());
    EXPECT_FALSE(b.joinable());
    EXPECT_EQ(order, "runner ") << "the action runs after the thread before it was joined";
    owner.close(); // again: nothing left to join, the stop is not repeated
  }
  EXPECT_EQ(stops.load(), 1);
}

TEST(ThreadOwner, CloseFromAnOwnedThreadLeavesTheJoinsToTheDestructor) {
  std::promise<void> closeNow;
  std::promise<void> closed;
  std::atomic<bool> stopped{false};
  std::thread reader;
  auto owner = std::make_unique<ThreadOwner>([&] { stopped = true; },
                                             std::vector<ThreadOwner::Step>{&reader});
  reader = std::thread([&, go = closeNow.get_future()]() mutable {
    go.wait();
    owner->close(); // a disconnect callback closing its own transport
    closed.set_value();
  });
  closeNow.set_value();
  auto done = closed.get_future();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "close waited for its own thread";
  EXPECT_TRUE(stopped.load());
  owner.reset(); // joins the reader, which has left close()
  EXPECT_FALSE(reader.joinable());
}

} // namespace
} // namespace tarn::transport::detail
