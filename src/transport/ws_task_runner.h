#pragma once
// Runs the WebSocket transport's request tasks: one thread per task up to a cap, further
// tasks wait in order for a free thread. Nothing submitted is ever dropped.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tarn::transport::detail {

class WSTaskRunner : public std::enable_shared_from_this<WSTaskRunner> {
public:
  /// Past this many running tasks a new one waits: keeps a flood of requests from
  /// exhausting the process's threads.
  static constexpr std::size_t kDefaultMaxThreads = 256;

  static std::shared_ptr<WSTaskRunner> create(std::size_t maxThreads = kDefaultMaxThreads);

  /// Runs `task` on a runner thread. Threads are detached and keep the runner alive until
  /// the queue is empty. Only when no thread at all can be started does the caller's own
  /// thread run the queue, so that nothing is lost.
  void submit(std::function<void()> task);

  /// Tasks running or waiting, for tests.
  std::size_t pending() const;

private:
  explicit WSTaskRunner(std::size_t maxThreads) : max_threads_(maxThreads) {}
  void work(std::function<void()> task);

  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_; // guarded by mu_
  std::size_t running_ = 0;                 // guarded by mu_
};

} // namespace tarn::transport::detail
