#include <future>

#include "base/base.h"
#include "io/io.h"

namespace tarn::io {

Executor::Executor(std::string name) : work_(asio::make_work_guard(ioc_)) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  auto ended = std::make_shared<std::promise<void>>();
  ended_ = ended->get_future().share();
  thread_ = std::thread([this, name = std::move(name), &started, ended] {
    nameThisThread(name.c_str());
    started.set_value(std::this_thread::get_id());
    ioc_.run();
    ended->set_value();
  });
  id_ = id.get();
}

Executor::~Executor() {
  stop();
  if (thread_.joinable())
    thread_.join(); // stopped from its own thread earlier
}

bool Executor::runAndWait(const std::function<void()>& fn, std::chrono::milliseconds bound) {
  if (onThread()) {
    fn();
    return true;
  }
  if (ioc_.stopped())
    return false;
  // Shared: a handler that runs after the bound has passed must not touch a dead frame.
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  asio::post(ioc_, [fn, done] {
    fn();
    done->set_value();
  });
  return ran.wait_for(bound) == std::future_status::ready;
}

void Executor::stop(std::chrono::milliseconds bound) {
  work_.reset();
  if (onThread() || !thread_.joinable())
    return;
  // Without the guard the thread ends once the queue and the pending operations are done;
  // the bound keeps an owner that forgot a timer from holding the process.
  if (ended_.wait_for(bound) != std::future_status::ready)
    ioc_.stop();
  thread_.join();
}

} // namespace tarn::io
