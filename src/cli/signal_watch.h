#pragma once
// Turns SIGINT, SIGTERM and SIGHUP (unless ignored, as under nohup) into the cancellation
// of a context. While installed, later signals are absorbed; release() restores the default
// handling.

#include <thread>
#include <vector>

#include "base/base.h"

namespace tarn::cli {

class SignalWatch {
public:
  /// Installs the handlers; the first signal cancels `ctx` (on the watch's own thread).
  explicit SignalWatch(Context ctx);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  void release();

private:
  Context ctx_;
  std::thread thread_;
  bool released_ = false;
  std::vector<int> installed_; // the signals whose handling release() puts back to default
};

} // namespace tarn::cli
