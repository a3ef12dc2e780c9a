#pragma once
// Locks the thread-safety analysis understands: std::mutex and std::shared_mutex under names
// that carry the attributes, scoped holders, and a condition variable that waits on them.
// The standard holders (std::lock_guard, std::unique_lock) are not annotated, so members
// guarded by one of these locks are reached through MutexLock, WriterLock or ReaderLock.
//
// A predicate handed to CondVar runs with the lock held, but the analysis cannot see that
// through the call; annotate the lambda: `[&]() TARN_REQUIRES(mu_) { return ready_; }`.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace tarn {

class CondVar;

class TARN_CAPABILITY("mutex") Mutex {
public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TARN_ACQUIRE() { mu_.lock(); }
  void unlock() TARN_RELEASE() { mu_.unlock(); }
  bool tryLock() TARN_TRY_ACQUIRE(true) { return mu_.try_lock(); }

private:
  friend class MutexLock;
  std::mutex mu_;
};

/// Holds `mu` for its lifetime; unlock() and lock() let a caller step out and back in.
class TARN_SCOPED_CAPABILITY MutexLock {
public:
  explicit MutexLock(Mutex& mu) TARN_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() TARN_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() TARN_RELEASE() { lock_.unlock(); }
  void lock() TARN_ACQUIRE() { lock_.lock(); }

private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

/// A condition variable for Mutex. Every wait takes the holder, so it cannot be called
/// without the lock.
class CondVar {
public:
  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  template <class Clock, class Duration>
  std::cv_status waitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> until) {
    return cv_.wait_until(lock.lock_, until);
  }

  // The predicate runs with the lock held (see the note at the top).
  template <class Pred>
  void wait(MutexLock& lock, Pred pred) TARN_NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(lock.lock_, std::move(pred));
  }
  /// False when the time ran out with `pred` still false.
  template <class Rep, class Period, class Pred>
  bool waitFor(MutexLock& lock, std::chrono::duration<Rep, Period> limit,
               Pred pred) TARN_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(lock.lock_, limit, std::move(pred));
  }
  template <class Clock, class Duration, class Pred>
  bool waitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> until,
                 Pred pred) TARN_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(lock.lock_, until, std::move(pred));
  }

private:
  std::condition_variable cv_;
};

/// A reader/writer lock: many readers or one writer.
class TARN_CAPABILITY("mutex") SharedMutex {
public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() TARN_ACQUIRE() { mu_.lock(); }
  void unlock() TARN_RELEASE() { mu_.unlock(); }
  void lockShared() TARN_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlockShared() TARN_RELEASE_SHARED() { mu_.unlock_shared(); }

private:
  std::shared_mutex mu_;
};

/// Holds a SharedMutex exclusively for its lifetime.
class TARN_SCOPED_CAPABILITY WriterLock {
public:
  explicit WriterLock(SharedMutex& mu) TARN_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() TARN_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

private:
  SharedMutex& mu_;
};

/// Holds a SharedMutex shared for its lifetime.
class TARN_SCOPED_CAPABILITY ReaderLock {
public:
  explicit ReaderLock(SharedMutex& mu) TARN_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lockShared(); }
  ~ReaderLock() TARN_RELEASE() { mu_.unlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

private:
  SharedMutex& mu_;
};

} // namespace tarn
