/*
 * Runs the stop callback once, then the steps in order, a pass that close() skips on an owned
 * thread and the destructor always makes.
 */
#include "transport/thread_owner.h"

#include <algorithm>
#include <mutex>

namespace tarn::transport::detail {

ThreadOwner::ThreadOwner(std::function<void()> stop, std::vector<Step> steps)
    : stop_(std::move(stop)), steps_(std::move(steps)) {}

ThreadOwner::~ThreadOwner() {
  std::call_once(stopped_, stop_);
  joinAll();
}

void ThreadOwner::close() {
  std::call_once(stopped_, stop_);
  if (!onOwnThread())
    joinAll();
}

bool ThreadOwner::onOwnThread() const {
  const auto me = std::this_thread::get_id();
  return std::any_of(steps_.begin(), steps_.end(), [me](const Step& s) {
    const auto* t = std::get_if<std::thread*>(&s);
    return t && (*t)->get_id() == me;
  });
}

void ThreadOwner::joinAll() {
  MutexLock lk(joinMu_);
  for (const Step& s : steps_) {
    if (auto* const* t = std::get_if<std::thread*>(&s)) {
      // An earlier pass may have joined it already.
      if ((*t)->joinable())
        (*t)->join();
    } else {
      // Runs again on each pass, so an action must tolerate repeats, as RequestRunner::stop()
      // does.
      std::get<std::function<void()>>(s)();
    }
  }
}

} // namespace tarn::transport::detail
