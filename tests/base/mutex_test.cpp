/*
 * Exercises the annotated mutex, condition variable and reader/writer lock with real threads. The
 * shared state sits in a small box next to the lock that guards it, and is touched only through
 * scoped lock objects. Waits have time limits, so a lost wake-up fails a test instead of hanging
 * it.
 */
#include "base/base.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

struct Box {
  tarn::Mutex mu;
  tarn::CondVar cv;
  int value TARN_GUARDED_BY(mu) = 0;
};

struct SharedBox {
  tarn::SharedMutex mu;
  int value TARN_GUARDED_BY(mu) = 0;
};

TEST(Mutex, ExcludesConcurrentWriters) {
  Box box;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        tarn::MutexLock lock(box.mu);
        ++box.value;
      }
    });
  for (auto& t : threads)
    t.join();
  tarn::MutexLock lock(box.mu);
  // 4 threads times 10000 increments; a lost update would leave less.
  EXPECT_EQ(box.value, 40000);
}

TEST(Mutex, WaitSeesTheChangeMadeUnderTheLock) {
  Box box;
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    {
      tarn::MutexLock lock(box.mu);
      box.value = 7;
    }
    box.cv.notifyAll();
  });
  {
    tarn::MutexLock lock(box.mu);
    // The predicate is tested under the lock, so the wait also succeeds if the writer finished
    // before it began. The lambda needs its own annotation because the thread safety analysis does
    // not carry the held lock into it.
    EXPECT_TRUE(box.cv.waitFor(lock, 10s, [&]() TARN_REQUIRES(box.mu) { return box.value == 7; }));
    // Still held after the wait: the unlock/lock pair below must work.
    lock.unlock();
    lock.lock();
    EXPECT_EQ(box.value, 7);
  }
  // Joined after the lock's scope ends: had the wait timed out, the writer could still be waiting
  // for the mutex.
  writer.join();
}

TEST(Mutex, WaitGivesUpAfterItsLimit) {
  Box box;
  tarn::MutexLock lock(box.mu);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(box.cv.waitFor(lock, 30ms, [&]() TARN_REQUIRES(box.mu) { return box.value == 1; }));
  // At least the limit, less a clock tick.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 29ms);
  EXPECT_FALSE(box.cv.waitUntil(lock, std::chrono::steady_clock::now() + 10ms,
                                [&]() TARN_REQUIRES(box.mu) { return box.value == 1; }));
}

TEST(SharedMutex, ReadersHoldItTogether) {
  SharedBox box;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      tarn::ReaderLock lock(box.mu);
      EXPECT_EQ(box.value, 0);
      const int now = ++inside;
      // Raises most to now unless it is already as high. A failed exchange reloads seen, so the
      // loop ends once another reader has stored a value at least as large.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // Hold the read lock long enough for the others to join in.
      for (int i = 0; i < 5000 && most.load() < 3; ++i)
        std::this_thread::sleep_for(1ms);
      // Runs while the read lock is still held, so inside never counts a reader that has left.
      --inside;
    });
  for (auto& t : readers)
    t.join();
  // Reaches 3 only if the three readers overlapped. With one reader at a time it would stay at 1,
  // and the bounded sleeps would still let the threads finish.
  EXPECT_EQ(most.load(), 3);
  tarn::WriterLock lock(box.mu);
  box.value = 1;
  EXPECT_EQ(box.value, 1);
}

} // namespace
