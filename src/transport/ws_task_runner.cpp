#include "transport/ws_task_runner.h"

#include <system_error>
#include <thread>

namespace tarn::transport::detail {

std::shared_ptr<WSTaskRunner> WSTaskRunner::create(std::size_t maxThreads) {
  return std::shared_ptr<WSTaskRunner>(new WSTaskRunner(maxThreads ? maxThreads : 1));
}

void WSTaskRunner::submit(std::function<void()> task) {
  std::unique_lock lk(mu_);
  if (running_ >= max_threads_) {
    queue_.push_back(std::move(task));
    return;
  }
  ++running_;
  lk.unlock();
  // Held outside the thread's closure so a failed spawn still has the task.
  auto held = std::make_shared<std::function<void()>>(std::move(task));
  try {
    std::thread([self = shared_from_this(), held] { self->work(std::move(*held)); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had right now: the task waits for one of the running ones.
    lk.lock();
    --running_;
    queue_.push_back(std::move(*held));
    if (running_ == 0) {
      // Nobody would pick it up; run the queue here rather than lose it.
      ++running_;
      auto next = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      work(std::move(next));
    }
  }
}

void WSTaskRunner::work(std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;
    std::lock_guard lk(mu_);
    if (queue_.empty()) {
      --running_;
      return;
    }
    task = std::move(queue_.front());
    queue_.pop_front();
  }
}

std::size_t WSTaskRunner::pending() const {
  std::lock_guard lk(mu_);
  return running_ + queue_.size();
}

} // namespace tarn::transport::detail
