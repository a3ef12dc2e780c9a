#pragma once
// Runs a transport's request tasks on reused threads. Up to `maxWorkers` tasks run at once;
// beyond that they wait in arrival order, none is dropped while the runner runs. A worker
// idle for `idleRetire` ends, so a quiet tunnel holds no threads. stop() bounds the end: the
// running tasks get `grace` to finish, then their context is cancelled, and every worker is
// joined before it returns.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/base.h"

namespace tarn::transport::detail {

class RequestRunner {
public:
  struct Limits {
    std::size_t maxWorkers = 1024;
    std::chrono::milliseconds idleRetire{10000};
    std::chrono::milliseconds grace{2000};
  };
  struct Stats {
    std::size_t workers = 0;        // threads alive now
    std::size_t threadsCreated = 0; // since the start
    std::size_t waiting = 0;        // tasks not yet started
    std::size_t running = 0;
  };
  using Task = std::function<void(const Context&)>;

  /// Tasks get a child of `parent`, cancelled by the parent or by stop() after the grace.
  explicit RequestRunner(const Context& parent);
  RequestRunner(const Context& parent, Limits limits);
  ~RequestRunner();
  RequestRunner(const RequestRunner&) = delete;
  RequestRunner& operator=(const RequestRunner&) = delete;

  /// Queues `task`; false once stop() has begun (the task is not run).
  bool submit(Task task);

  /// Drops the tasks still waiting, lets the running ones finish within the grace, then
  /// cancels them and joins every worker. Idempotent. Called from a task, it joins the other
  /// workers and leaves its own thread to the destructor.
  void stop();

  Stats stats() const;

private:
  using Workers = std::list<std::thread>;
  void work(Workers::iterator self);

  const Limits limits_;
  const Context ctx_;

  mutable Mutex mu_;
  CondVar workCv_; // a task came, or stopping
  CondVar idleCv_; // a task ended while stopping
  std::deque<Task> queue_ TARN_GUARDED_BY(mu_);
  Workers workers_ TARN_GUARDED_BY(mu_);
  std::vector<std::thread> retired_ TARN_GUARDED_BY(mu_); // ended on their own, still to be joined
  std::size_t idle_ TARN_GUARDED_BY(mu_) = 0;             // workers waiting for a task
  std::size_t running_ TARN_GUARDED_BY(mu_) = 0;
  std::size_t created_ TARN_GUARDED_BY(mu_) = 0;
  bool stopping_ TARN_GUARDED_BY(mu_) = false;
  std::thread own_; // the worker that called stop(), joined by the destructor
  std::once_flag stopped_;
};

} // namespace tarn::transport::detail
