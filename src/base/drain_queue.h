#pragma once
// A queue with one drainer: producers hand items over without ever waiting, and a thread of
// the queue's own takes them in arrival order, a batch at a time, handing each batch to the
// owner's drain function outside the lock. What does not fit the limits is dropped and
// counted, so a consumer that stalls (a terminal, a disk) costs producers nothing but lost
// items. close() drains what is left within a bound and joins the thread.

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/thread_name.h"

namespace tarn {

/// How much waits for the drainer before items are dropped. An item that comes to an empty
/// queue is always taken, whatever its size.
struct DrainLimits {
  std::size_t maxItems = 1024;
  std::size_t maxBytes = std::numeric_limits<std::size_t>::max();
};

struct DrainOptions {
  std::string threadName = "tarn-drain"; // the drainer's, for ps -L and debuggers
  DrainLimits limits;
  /// A batch takes at least one item, then more while both limits hold.
  std::size_t batchItems = 1;
  std::size_t batchBytes = std::numeric_limits<std::size_t>::max();
  /// After a batch, items gather this long before the next one (the drainer is not woken by
  /// them): under load, one wake-up per period instead of one per item.
  std::chrono::milliseconds gather{0};
  /// Runs first on the drainer thread (for example, to block signals it must not take).
  std::function<void()> onStart;
  /// Once a close has run out of time, called on the closing thread every 10 ms with the
  /// drainer's handle until the drain under way returns: ends a drain that a blocked system
  /// call holds. Without it the close waits for that drain.
  std::function<void(std::thread::native_handle_type)> interrupt;
};

struct DrainStats {
  std::size_t queued = 0;
  std::size_t queuedBytes = 0;
  std::size_t drained = 0;   // handed to the drain function
  std::size_t dropped = 0;   // refused by the limits
  std::size_t discarded = 0; // left when a close ran out of time, or lost by a drain that threw
};

template <class T> class DrainQueue {
public:
  struct Entry {
    T item;
    std::size_t droppedBefore = 0; // items refused since the one queued before this
  };
  /// Runs on the drainer thread, never two at once. `droppedAtEnd` counts the items refused
  /// after the last one queued, which no entry reports: it is only set on the last call of a
  /// close, whose batch is then empty. May push, read stats() or close(); a drain that
  /// throws loses its batch (counted as discarded), and the drainer goes on.
  using Drain = std::function<void(std::vector<Entry>& batch, std::size_t droppedAtEnd)>;

  enum class Admit {
    WithinLimits,
    Always, // past the limits: for the few items that must not be lost
  };
  enum class Pushed { Queued, Dropped, Closed };

  /// Starts the drainer thread.
  DrainQueue(DrainOptions options, Drain drain)
      : opts_(std::move(options)), drain_(std::move(drain)) {
    thread_ = std::thread([this] { run(); });
  }
  /// close() with a bound of 2 seconds. Not to be destroyed from its own drain.
  ~DrainQueue() {
    assert(!onDrainer() && "a drain queue is destroyed from another thread than its drainer");
    close(std::chrono::seconds(2));
  }
  DrainQueue(const DrainQueue&) = delete;
  DrainQueue& operator=(const DrainQueue&) = delete;

  /// Queues `item`, counted as `bytes` against the limit. Never waits for the drainer; safe
  /// from any thread, the drainer's included. After close() began nothing is queued.
  Pushed push(T item, std::size_t bytes = 0, Admit admit = Admit::WithinLimits) {
    bool wake = false;
    {
      MutexLock lk(mu_);
      if (closing_)
        return Pushed::Closed;
      const bool full = queue_.size() >= opts_.limits.maxItems ||
                        (!queue_.empty() && queuedBytes_ + bytes > opts_.limits.maxBytes);
      if (full && admit == Admit::WithinLimits) {
        ++droppedSince_;
        ++dropped_;
        return Pushed::Dropped;
      }
      queuedBytes_ += bytes;
      queue_.push_back(Slot{Entry{std::move(item), std::exchange(droppedSince_, 0)}, bytes});
      // A drainer that is busy takes this with its next batch: waking it would cost a system
      // call per item under load.
      wake = drainerIdle_;
    }
    if (wake)
      wake_.notifyOne();
    return Pushed::Queued;
  }

  /// Stops taking items, lets the drainer finish what is queued within `bound`, then joins
  /// it; past the bound what is still queued is discarded and the drain under way is
  /// interrupted (see DrainOptions::interrupt). True when everything was drained in time.
  /// From the drain itself it only stops the queue (false): the rest is drained after the
  /// drain returns, and the owner's close or the destructor joins.
  bool close(std::chrono::milliseconds bound) {
    std::deque<Slot> left; // freed after the lock is released
    MutexLock lk(mu_);
    closing_ = true;
    wake_.notifyOne();
    if (onDrainer() || joinClaimed_)
      return false;
    joinClaimed_ = true;
    const auto finished = [&]() TARN_REQUIRES(mu_) { return finished_; };
    const bool whole = done_.waitFor(lk, bound, finished);
    if (!whole) {
      abandoned_ = true;
      discarded_ += queue_.size();
      left.swap(queue_);
      queuedBytes_ = 0;
      wake_.notifyOne();
      if (opts_.interrupt)
        while (!done_.waitFor(lk, std::chrono::milliseconds(10), finished))
          opts_.interrupt(thread_.native_handle());
    }
    lk.unlock();
    thread_.join();
    return whole;
  }

  /// Set once a close ran out of time: a drain under way should give up at once.
  bool abandoned() const { return abandoned_.load(); }

  /// Whether the caller is the drainer thread.
  bool onDrainer() const { return std::this_thread::get_id() == drainerId_.load(); }

  DrainStats stats() const {
    MutexLock lk(mu_);
    return DrainStats{queue_.size(), queuedBytes_, drained_, dropped_, discarded_};
  }

private:
  struct Slot {
    Entry entry;
    std::size_t bytes;
  };

  void run() {
    drainerId_ = std::this_thread::get_id();
    nameThisThread(opts_.threadName.c_str());
    if (opts_.onStart)
      opts_.onStart();
    std::vector<Entry> batch;
    MutexLock lk(mu_);
    for (;;) {
      drainerIdle_ = true;
      wake_.wait(lk, [&]() TARN_REQUIRES(mu_) { return !queue_.empty() || closing_; });
      drainerIdle_ = false;
      if (abandoned_)
        break;
      if (queue_.empty()) {
        // Closing with nothing left: what was refused since the last item still counts.
        if (const std::size_t n = std::exchange(droppedSince_, 0)) {
          lk.unlock();
          const std::size_t lost = drainBatch(batch, n);
          lk.lock();
          discarded_ += lost;
        }
        break;
      }
      std::size_t takenBytes = 0;
      while (!queue_.empty() && batch.size() < opts_.batchItems &&
             (batch.empty() || takenBytes + queue_.front().bytes <= opts_.batchBytes)) {
        takenBytes += queue_.front().bytes;
        batch.push_back(std::move(queue_.front().entry));
        queue_.pop_front();
      }
      queuedBytes_ -= takenBytes;
      drained_ += batch.size();
      lk.unlock();
      const std::size_t lost = drainBatch(batch, 0);
      lk.lock();
      discarded_ += lost;
      if (opts_.gather.count() > 0)
        wake_.waitFor(lk, opts_.gather, [&]() TARN_REQUIRES(mu_) { return closing_; });
    }
    finished_ = true;
    done_.notifyAll();
  }

  /// Hands `batch` to the drain; returns how many items a throw lost.
  std::size_t drainBatch(std::vector<Entry>& batch, std::size_t droppedAtEnd) TARN_EXCLUDES(mu_) {
    std::size_t lost = 0;
    try {
      drain_(batch, droppedAtEnd);
    } catch (const std::exception&) {
      lost = batch.size();
    }
    batch.clear(); // what the items held goes before the lock is taken again
    return lost;
  }

  const DrainOptions opts_;
  const Drain drain_;
  mutable Mutex mu_;
  CondVar wake_; // the drainer: an item, or the close
  CondVar done_; // close(): the drainer has finished
  std::deque<Slot> queue_ TARN_GUARDED_BY(mu_);
  std::size_t queuedBytes_ TARN_GUARDED_BY(mu_) = 0;
  std::size_t droppedSince_ TARN_GUARDED_BY(mu_) = 0; // since the last item queued
  std::size_t dropped_ TARN_GUARDED_BY(mu_) = 0;
  std::size_t drained_ TARN_GUARDED_BY(mu_) = 0;
  std::size_t discarded_ TARN_GUARDED_BY(mu_) = 0;
  bool closing_ TARN_GUARDED_BY(mu_) = false;
  bool finished_ TARN_GUARDED_BY(mu_) = false;
  bool drainerIdle_ TARN_GUARDED_BY(mu_) = false; // waits on wake_ for an item
  bool joinClaimed_ TARN_GUARDED_BY(mu_) = false; // one close joins the thread
  std::atomic<bool> abandoned_{false};
  std::atomic<std::thread::id> drainerId_{};
  std::thread thread_; // last: started once the members above exist
};

} // namespace tarn
