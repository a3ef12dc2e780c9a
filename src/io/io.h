#pragma once
// The I/O executor a session runs on: one asio io_context driven by one owned, named thread.
// The transports' sockets and timers, and the forward loop's transfers, all run on it, so
// a request crosses no thread between arriving and being forwarded. Several sessions may
// share one (`tarn up` does).
//
// Whatever runs on it must not wait: it queues what it makes and returns.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace tarn::io {

namespace asio = boost::asio;

class Executor {
public:
  /// Starts the thread at once; `name` is what `ps -L` shows (15 characters at most).
  explicit Executor(std::string name = "tarn-io");
  /// stop().
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  asio::io_context& context() { return ioc_; }
  asio::io_context::executor_type executor() { return ioc_.get_executor(); }
  /// True on the executor's own thread.
  bool onThread() const { return std::this_thread::get_id() == id_; }

  /// Runs `fn` on the executor's thread, after what is already queued.
  template <class F> void post(F&& fn) { asio::post(ioc_, std::forward<F>(fn)); }
  /// Runs `fn` on the executor's thread and returns once it has run: at once when called on
  /// that thread, else after the queue ahead of it. False when it did not run within
  /// `bound` or the executor has stopped. Never call it from a handler that others wait for.
  bool runAndWait(const std::function<void()>& fn,
                  std::chrono::milliseconds bound = std::chrono::seconds(10));

  /// Lets the thread end once nothing is left to do, then joins it; past `bound` what is
  /// left is abandoned (its handlers are destroyed with the executor, never run). Owners of
  /// sockets and timers on it close them first. Idempotent; from the executor's own thread
  /// it only lets the thread end, and the join is left to the destructor.
  void stop(std::chrono::milliseconds bound = std::chrono::seconds(5));

private:
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread::id id_;
  std::shared_future<void> ended_; // ready once run() has returned
  std::thread thread_;
};

using ExecutorPtr = std::shared_ptr<Executor>;

} // namespace tarn::io
