// The request runner: reused threads, no cap below what a slow target needs, arrival order
// past the bound, idle workers retire, and a stop that is bounded and joins everything.

#include "transport/request_runner.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"

namespace tarn::transport::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// A gate the tasks wait at until the test opens it (or their context ends).
class Gate {
public:
  void open() {
    {
      MutexLock lk(mu_);
      open_ = true;
    }
    cv_.notifyAll();
  }
  void pass(const Context& ctx) {
    auto reg = ctx.onCancel([this] {
      { MutexLock lk(mu_); }
      cv_.notifyAll();
    });
    MutexLock lk(mu_);
    cv_.waitFor(lk, 20s, [&]() TARN_REQUIRES(mu_) { return open_ || ctx.cancelled(); });
  }

private:
  Mutex mu_;
  CondVar cv_;
  bool open_ TARN_GUARDED_BY(mu_) = false;
};

template <class F> bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f())
      return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST(RequestRunner, SequentialTasksReuseOneThread) {
  RequestRunner r(Context::background());
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i) {
    r.submit([&](const Context&) { ++done; });
    ASSERT_TRUE(eventually([&] { return done == i + 1; }));
  }
  // A task that ends lets its worker take the next one: no thread per task.
  EXPECT_LE(r.stats().threadsCreated, 2u);
  r.stop();
  EXPECT_EQ(r.stats().workers, 0u);
}

TEST(RequestRunner, ThousandSlowTasksRunAtOnce) {
  RequestRunner r(Context::background());
  Gate gate;
  std::atomic<int> started{0}, done{0};
  constexpr int kTasks = 1024;
  for (int i = 0; i < kTasks; ++i)
    r.submit([&](const Context& ctx) {
      ++started;
      gate.pass(ctx);
      ++done;
    });
  // Not one of them waits behind the others.
  EXPECT_TRUE(eventually([&] { return started == kTasks; }, 30s)) << started;
  gate.open();
  EXPECT_TRUE(eventually([&] { return done == kTasks; }, 30s));
  r.stop();
}

TEST(RequestRunner, PastTheBoundTasksWaitInArrivalOrderAndNoneIsDropped) {
  RequestRunner r(Context::background(), {.maxWorkers = 1, .idleRetire = 10s, .grace = 5s});
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> done{0};
  r.submit([&](const Context& ctx) {
    gate.pass(ctx);
    ++done;
  });
  ASSERT_TRUE(eventually([&] { return r.stats().running == 1; }));
  for (int i = 0; i < 50; ++i)
    r.submit([&, i](const Context&) {
      std::lock_guard lk(mu);
      order.push_back(i);
      ++done;
    });
  EXPECT_EQ(r.stats().waiting, 50u);
  EXPECT_EQ(r.stats().workers, 1u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return done == 51; }));
  r.stop();
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i)
    expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(RequestRunner, IdleWorkersRetire) {
  RequestRunner r(Context::background(), {.maxWorkers = 16, .idleRetire = 50ms, .grace = 1s});
  Gate gate;
  for (int i = 0; i < 8; ++i)
    r.submit([&](const Context& ctx) { gate.pass(ctx); });
  ASSERT_TRUE(eventually([&] { return r.stats().running == 8; }));
  EXPECT_EQ(r.stats().workers, 8u);
  gate.open();
  EXPECT_TRUE(eventually([&] { return r.stats().workers == 0; }));
  // A new task after the retirements still runs.
  std::atomic<bool> ran{false};
  r.submit([&](const Context&) { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  r.stop();
}

TEST(RequestRunner, StopWaitsTheGraceThenCancelsAndJoins) {
  RequestRunner r(Context::background(), {.maxWorkers = 4, .idleRetire = 10s, .grace = 200ms});
  Gate never;
  std::atomic<int> cancelled{0};
  std::atomic<int> ranLate{0};
  for (int i = 0; i < 4; ++i)
    r.submit([&](const Context& ctx) {
      never.pass(ctx);
      cancelled += ctx.cancelled();
    });
  ASSERT_TRUE(eventually([&] { return r.stats().running == 4; }));
  r.submit([&](const Context&) { ++ranLate; }); // waiting: dropped by the stop
  const auto t0 = Clock::now();
  r.stop();
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, 200ms - 20ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(cancelled, 4);
  EXPECT_EQ(ranLate, 0);
  EXPECT_EQ(r.stats().workers, 0u);
  EXPECT_FALSE(r.submit([](const Context&) {}));
}

TEST(RequestRunner, StopLetsFastTasksFinishUncancelled) {
  RequestRunner r(Context::background(), {.maxWorkers = 4, .idleRetire = 10s, .grace = 5s});
  std::atomic<int> clean{0};
  for (int i = 0; i < 4; ++i)
    r.submit([&](const Context& ctx) {
      std::this_thread::sleep_for(50ms);
      clean += !ctx.cancelled();
    });
  ASSERT_TRUE(eventually([&] { return r.stats().running == 4; }));
  r.stop();
  EXPECT_EQ(clean, 4);
}

TEST(RequestRunner, TasksSeeTheParentsCancellation) {
  auto parent = Context::withCancel(Context::background());
  RequestRunner r(parent);
  std::atomic<bool> sawCancel{false};
  r.submit([&](const Context& ctx) { sawCancel = ctx.waitFor(20s); });
  ASSERT_TRUE(eventually([&] { return r.stats().running == 1; }));
  parent.cancel();
  r.stop();
  EXPECT_TRUE(sawCancel);
}

// A task may end the runner (a transport closed from its own callback): the other tasks are
// stopped and joined, the caller's own thread is left to the destructor.
TEST(RequestRunner, StopFromATaskJoinsTheOthers) {
  auto r = std::make_unique<RequestRunner>(
      Context::background(),
      RequestRunner::Limits{.maxWorkers = 4, .idleRetire = 10s, .grace = 200ms});
  Gate never;
  std::atomic<int> cancelled{0};
  std::atomic<bool> stopped{false};
  for (int i = 0; i < 2; ++i)
    r->submit([&](const Context& ctx) {
      never.pass(ctx);
      cancelled += ctx.cancelled();
    });
  ASSERT_TRUE(eventually([&] { return r->stats().running == 2; }));
  r->submit([&](const Context&) {
    r->stop();
    stopped = true;
  });
  ASSERT_TRUE(eventually([&] { return stopped.load(); }));
  EXPECT_EQ(cancelled, 2);
  r.reset(); // joins the thread that stopped it
}

} // namespace
} // namespace tarn::transport::detail
