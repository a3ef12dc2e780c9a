// The queue with one drainer: order, limits, close, producers that never wait, and a drain
// that pushes or closes from inside.
#include "base/drain_queue.h"

#include <pthread.h>

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tarn::DrainOptions;
using Queue = tarn::DrainQueue<int>;
using Pushed = Queue::Pushed;

/// Holds the drainer inside its drain until opened; every wait bounded.
class Gate {
public:
  void open() {
    std::call_once(opened_, [this] { open_.set_value(); });
  }
  bool wait() { return openFuture_.wait_for(30s) == std::future_status::ready; }

private:
  std::promise<void> open_;
  std::shared_future<void> openFuture_ = open_.get_future().share();
  std::once_flag opened_;
};

/// What the drain saw, read once the queue is closed.
struct Seen {
  tarn::Mutex mu;
  std::vector<int> items TARN_GUARDED_BY(mu);
  std::vector<std::size_t> droppedBefore TARN_GUARDED_BY(mu);
  std::vector<std::size_t> batchSizes TARN_GUARDED_BY(mu);
  std::size_t droppedAtEnd TARN_GUARDED_BY(mu) = 0;

  void add(const std::vector<Queue::Entry>& batch, std::size_t atEnd) {
    tarn::MutexLock lk(mu);
    if (!batch.empty())
      batchSizes.push_back(batch.size());
    for (const auto& e : batch) {
      items.push_back(e.item);
      droppedBefore.push_back(e.droppedBefore);
    }
    droppedAtEnd += atEnd;
  }
  std::vector<int> allItems() {
    tarn::MutexLock lk(mu);
    return items;
  }
};

TEST(DrainQueue, DrainsEveryItemInArrivalOrderOnItsOwnNamedThread) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  Seen seen;
  std::string name;
  bool startedThere = false;
  DrainOptions opts;
  opts.threadName = "tarn-test-drain";
  opts.limits.maxItems = kProducers * kEach;
  opts.batchItems = 16;
  opts.onStart = [&] { startedThere = true; };
  Queue q(opts, [&](std::vector<Queue::Entry>& batch, std::size_t atEnd) {
    if (name.empty()) {
      char buf[16] = {};
      ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
      name = buf;
    }
    seen.add(batch, atEnd);
  });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&q, p] {
        for (int i = 0; i < kEach; ++i)
          EXPECT_EQ(q.push(p * kEach + i), Pushed::Queued);
      });
  }
  EXPECT_TRUE(q.close(30s));
  EXPECT_EQ(q.push(-1), Pushed::Closed);

  const std::vector<int> items = seen.allItems();
  ASSERT_EQ(items.size(), std::size_t{kProducers * kEach});
  std::map<int, int> next; // per producer: each one's items come in the order it pushed them
  for (int v : items) {
    const int p = v / kEach;
    EXPECT_EQ(v % kEach, next[p]) << "producer " << p;
    next[p] = v % kEach + 1;
  }
  tarn::MutexLock lk(seen.mu);
  for (std::size_t n : seen.batchSizes)
    EXPECT_LE(n, 16u);
  EXPECT_EQ(name, "tarn-test-drain");
  EXPECT_TRUE(startedThere);
  EXPECT_EQ(q.stats().drained, std::size_t{kProducers * kEach});
}

// The limits, with the drainer held on the first item so that the rest waits in the queue.
TEST(DrainQueue, LimitsDropAndCountWhatDoesNotFit) {
  struct Push {
    int bytes;
    bool always;
    Pushed expect;
  };
  struct Case {
    const char* name;
    tarn::DrainLimits limits;
    std::vector<Push> pushes; // after the first item, which the drainer holds
    std::vector<int> drained; // the indexes of the pushes drained, in order (0: the held one)
    std::vector<std::size_t> droppedBefore;
    std::size_t droppedAtEnd;
  };
  const Case cases[] = {
      {"items",
       {2, SIZE_MAX},
       {{1, false, Pushed::Queued},
        {1, false, Pushed::Queued},
        {1, false, Pushed::Dropped},
        {1, false, Pushed::Dropped},
        {1, true, Pushed::Queued}, // past the limit, and it says what was lost before it
        {1, false, Pushed::Dropped}},
       {0, 1, 2, 5},
       {0, 0, 0, 2},
       1},
      {"bytes",
       {100, 10},
       {{6, false, Pushed::Queued},
        {5, false, Pushed::Dropped},
        {4, false, Pushed::Queued},
        {1, false, Pushed::Dropped}},
       {0, 1, 3},
       {0, 0, 1},
       1},
      {"an item alone is taken whatever its size",
       {100, 10},
       {{50, false, Pushed::Queued}, {1, false, Pushed::Dropped}, {1, false, Pushed::Dropped}},
       {0, 1},
       {0, 0},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    std::promise<void> holding;
    bool first = true;
    Seen seen;
    DrainOptions opts;
    opts.limits = c.limits;
    Queue q(opts, [&](std::vector<Queue::Entry>& batch, std::size_t atEnd) {
      if (std::exchange(first, false)) {
        holding.set_value();
        ASSERT_TRUE(gate.wait());
      }
      seen.add(batch, atEnd);
    });
    ASSERT_EQ(q.push(0, 1), Pushed::Queued);
    ASSERT_EQ(holding.get_future().wait_for(30s), std::future_status::ready);
    for (std::size_t i = 0; i < c.pushes.size(); ++i) {
      const Push& p = c.pushes[i];
      EXPECT_EQ(q.push(static_cast<int>(i + 1), static_cast<std::size_t>(p.bytes),
                       p.always ? Queue::Admit::Always : Queue::Admit::WithinLimits),
                p.expect)
          << "push " << i + 1;
    }
    gate.open();
    EXPECT_TRUE(q.close(30s));
    tarn::MutexLock lk(seen.mu);
    EXPECT_EQ(seen.items, c.drained);
    EXPECT_EQ(seen.droppedBefore, c.droppedBefore);
    EXPECT_EQ(seen.droppedAtEnd, c.droppedAtEnd);
    const auto s = q.stats();
    EXPECT_EQ(s.dropped, c.pushes.size() + 1 - c.drained.size());
    EXPECT_EQ(s.queued, 0u);
    EXPECT_EQ(s.queuedBytes, 0u);
  }
}

TEST(DrainQueue, ProducersNeverWaitForAStalledDrainer) {
  Gate gate;
  DrainOptions opts;
  opts.limits.maxItems = 100;
  Queue q(opts, [&](std::vector<Queue::Entry>&, std::size_t) { ASSERT_TRUE(gate.wait()); });
  // The drainer never moves while these run: any push that waited for it would hang here.
  auto pushes = std::async(std::launch::async, [&] {
    std::size_t dropped = 0;
    for (int i = 0; i < 100000; ++i)
      dropped += q.push(i) == Pushed::Dropped;
    return dropped;
  });
  const bool done = pushes.wait_for(30s) == std::future_status::ready;
  gate.open();
  ASSERT_TRUE(done);
  const std::size_t dropped = pushes.get();
  // The drainer holds one batch of one item at most, the queue the limit.
  EXPECT_GE(dropped, 100000u - 101u);
  EXPECT_LE(dropped, 100000u - 100u);
  EXPECT_EQ(q.stats().dropped, dropped);
}

TEST(DrainQueue, CloseDrainsWhatIsQueuedWhileADrainIsUnderWay) {
  Gate gate;
  std::promise<void> holding;
  bool first = true;
  Seen seen;
  Queue q(DrainOptions{}, [&](std::vector<Queue::Entry>& batch, std::size_t atEnd) {
    if (std::exchange(first, false)) {
      holding.set_value();
      ASSERT_TRUE(gate.wait());
    }
    seen.add(batch, atEnd);
  });
  ASSERT_EQ(q.push(0), Pushed::Queued);
  ASSERT_EQ(holding.get_future().wait_for(30s), std::future_status::ready);
  for (int i = 1; i <= 5; ++i)
    ASSERT_EQ(q.push(i), Pushed::Queued);
  auto closed = std::async(std::launch::async, [&] { return q.close(30s); });
  // The close waits for the drain under way and for the five behind it.
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  gate.open();
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  EXPECT_EQ(seen.allItems(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(q.close(30s)); // closed already
}

TEST(DrainQueue, CloseOutOfTimeDiscardsTheRestAndInterruptsTheDrain) {
  Gate gate;
  std::promise<void> holding;
  std::atomic<bool> sawAbandoned{false};
  std::atomic<int> interrupts{0};
  pthread_t drainer{};
  DrainOptions opts;
  opts.interrupt = [&](std::thread::native_handle_type h) {
    EXPECT_TRUE(pthread_equal(h, drainer));
    ++interrupts;
    gate.open(); // as a signal ends a blocked write
  };
  Queue q(opts, [&](std::vector<Queue::Entry>&, std::size_t) {
    drainer = ::pthread_self();
    holding.set_value();
    ASSERT_TRUE(gate.wait());
    sawAbandoned = q.abandoned();
  });
  ASSERT_EQ(q.push(0), Pushed::Queued);
  ASSERT_EQ(holding.get_future().wait_for(30s), std::future_status::ready);
  for (int i = 1; i <= 3; ++i)
    ASSERT_EQ(q.push(i), Pushed::Queued);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.close(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms - 1ms);
  EXPECT_GE(interrupts.load(), 1);
  EXPECT_TRUE(sawAbandoned);
  const auto s = q.stats();
  EXPECT_EQ(s.discarded, 3u);
  EXPECT_EQ(s.drained, 1u);
}

// A drain may push (the item joins the queue behind what waits), read the stats and close
// the queue from inside without waiting for itself.
TEST(DrainQueue, DrainMayPushAndCloseFromInside) {
  Gate gate;
  std::promise<void> holding;
  Seen seen;
  std::unique_ptr<Queue> q;
  Queue* self = nullptr; // stays valid while the destructor drains, unlike q
  std::promise<void> closedThere;
  bool closedInside = true;
  q = std::make_unique<Queue>(
      DrainOptions{}, [&](std::vector<Queue::Entry>& batch, std::size_t atEnd) {
        seen.add(batch, atEnd);
        for (const auto& e : batch) {
          if (e.item == 0) {
            holding.set_value();
            ASSERT_TRUE(gate.wait());
          }
          if (e.item < 10) {
            EXPECT_EQ(self->push(e.item + 10), Pushed::Queued); // a follow-up
          }
          (void)self->stats();
          if (e.item == 11) {
            closedInside = self->close(30s); // from the drainer: stops the queue, no self-join
            EXPECT_EQ(self->push(99), Pushed::Closed);
            closedThere.set_value();
          }
        }
      });
  self = q.get();
  ASSERT_EQ(q->push(0), Pushed::Queued);
  ASSERT_EQ(holding.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_EQ(q->push(1), Pushed::Queued);
  ASSERT_EQ(q->push(2), Pushed::Queued);
  gate.open();
  ASSERT_EQ(closedThere.get_future().wait_for(30s), std::future_status::ready);
  // The destructor joins, after what was queued before the inner close is drained.
  auto destroyed = std::async(std::launch::async, [&] { q.reset(); });
  ASSERT_EQ(destroyed.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(closedInside);
  // 10, 11 and 12 were queued before the close inside the drain of 11; 99 after it, never.
  EXPECT_EQ(seen.allItems(), (std::vector<int>{0, 1, 2, 10, 11, 12}));
}

TEST(DrainQueue, DrainThatThrowsLosesItsBatchAndTheDrainerGoesOn) {
  Seen seen;
  Queue q(DrainOptions{}, [&](std::vector<Queue::Entry>& batch, std::size_t atEnd) {
    if (!batch.empty() && batch.front().item == 1)
      throw std::runtime_error("cannot");
    seen.add(batch, atEnd);
  });
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(q.push(i), Pushed::Queued);
  EXPECT_TRUE(q.close(30s));
  EXPECT_EQ(seen.allItems(), (std::vector<int>{0, 2}));
  EXPECT_EQ(q.stats().discarded, 1u);
}

} // namespace
