#pragma once
// How a transport that owns threads ends: its stop runs once, then its threads are joined and
// its request runner stopped, in the order the transport needs. Internal to the module.

#include <functional>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "base/base.h"

namespace tarn::transport::detail {

class ThreadOwner {
public:
  /// One step of the end: a thread to join, or an action such as stopping the request
  /// runner (in-flight answers get its grace; their sends fail quietly once stopped).
  using Step = std::variant<std::thread*, std::function<void()>>;

  /// `stop` ends the transport's work; `steps` end its threads, in this order. What they
  /// point at must outlive the owner: declare it after them.
  ThreadOwner(std::function<void()> stop, std::vector<Step> steps);
  /// Stops and joins, as close() from an outside thread does.
  ~ThreadOwner();
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;

  /// The transport's Close: stops the first time only, then joins. A callback that closes
  /// from one of the owned threads cannot wait for that thread (nor for work that needs
  /// it): there the joins are left to the destructor.
  void close();

private:
  bool onOwnThread() const;
  void joinAll();

  const std::function<void()> stop_;
  const std::vector<Step> steps_;
  std::once_flag stopped_;
  Mutex joinMu_; // close and the destructor may both join
};

} // namespace tarn::transport::detail
