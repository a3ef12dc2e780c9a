#include "transport/request_runner.h"

#include <algorithm>
#include <system_error>

namespace tarn::transport::detail {
namespace {
thread_local const RequestRunner* tl_runner = nullptr; // the runner whose worker this is
/// A worker's blocking forward holds a pooled handle (its wake-up pair) and a connection: no
/// more run at once than the process's share of open files for forwards allows.
RequestRunner::Limits withinDescriptors(RequestRunner::Limits limits) {
  limits.maxWorkers = std::clamp<std::size_t>(limits.maxWorkers, 1, descriptorShares(3).forwards);
  return limits;
}

} // namespace

RequestRunner::RequestRunner(const Context& parent) : RequestRunner(parent, Limits{}) {}

RequestRunner::RequestRunner(const Context& parent, Limits limits)
    : limits_(withinDescriptors(limits)), ctx_(Context::withCancel(parent)) {}

RequestRunner::~RequestRunner() {
  stop();
  if (own_.joinable())
    own_.join(); // destroying the runner from its own task would be a fault of the owner
}

bool RequestRunner::submit(Task task) {
  MutexLock lk(mu_);
  if (stopping_)
    return false;
  if (!retired_.empty()) {
    std::vector<std::thread> done;
    done.swap(retired_);
    lk.unlock();
    for (auto& t : done)
      t.join(); // each has left its loop: the join is prompt
    lk.lock();
  }
  queue_.push_back(std::move(task));
  if (queue_.size() <= idle_) {
    // Woken after the unlock, the worker does not run straight into the held lock.
    lk.unlock();
    workCv_.notifyOne();
    return true;
  }
  if (workers_.size() >= limits_.maxWorkers)
    return true; // waits for a running task to end
  auto it = workers_.emplace(workers_.end());
  try {
    // The worker takes the lock first, so `it` is filled before it looks at it.
    *it = std::thread([this, it] {
      nameThisThread("tarn-worker");
      work(it);
    });
    ++created_;
  } catch (const std::system_error&) {
    workers_.erase(it);
    if (workers_.empty()) {
      // No thread at all: run the queue here rather than leave it stranded.
      while (!queue_.empty()) {
        Task t = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lk.unlock();
        t(ctx_);
        lk.lock();
        --running_;
      }
    }
  }
  return true;
}

void RequestRunner::work(Workers::iterator self) {
  tl_runner = this;
  MutexLock lk(mu_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++idle_;
      const bool woke = workCv_.waitFor(lk, limits_.idleRetire, [&]() TARN_REQUIRES(mu_) {
        return !queue_.empty() || stopping_;
      });
      --idle_;
      if (!woke) {
        // Retire: whoever comes next joins this thread.
        retired_.push_back(std::move(*self));
        workers_.erase(self);
        return;
      }
    }
    if (stopping_)
      return; // stop() joins us
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lk.unlock();
    task(ctx_);
    task = nullptr; // what it holds goes before the count says it ended
    lk.lock();
    --running_;
    if (stopping_)
      idleCv_.notifyAll();
  }
}

void RequestRunner::stop() {
  std::call_once(stopped_, [this] {
    MutexLock lk(mu_);
    stopping_ = true;
    std::deque<Task> dropped;
    dropped.swap(queue_);
    workCv_.notifyAll();
    const bool fromTask = tl_runner == this;
    const std::size_t mine = fromTask ? 1 : 0;
    if (!idleCv_.waitFor(lk, limits_.grace, [&]() TARN_REQUIRES(mu_) { return running_ == mine; }))
      ctx_.cancel(); // past the grace: the forwards still running end through their context
    Workers all;
    all.swap(workers_);
    if (fromTask) {
      for (auto it = all.begin(); it != all.end(); ++it)
        if (it->get_id() == std::this_thread::get_id()) {
          own_ = std::move(*it);
          all.erase(it);
          break;
        }
    }
    std::vector<std::thread> retired;
    retired.swap(retired_);
    lk.unlock();
    for (auto& t : all)
      t.join();
    for (auto& t : retired)
      t.join();
    ctx_.cancel();
  });
}

RequestRunner::Stats RequestRunner::stats() const {
  MutexLock lk(mu_);
  return Stats{workers_.size(), created_, queue_.size(), running_};
}

} // namespace tarn::transport::detail
