#pragma once
// Turns SIGINT, SIGTERM and SIGHUP (unless ignored, as under nohup) into the cancellation
// of a context. While installed, later signals are absorbed; release() restores the default
// handling but leaves the signals blocked on the releasing thread, which is about to end the
// process. Construct and release it on the same thread (the one running the session): that
// thread, and the threads it starts meanwhile, leave the signals to the watch.

#include <csignal>
#include <thread>
#include <vector>

#include "base/base.h"

namespace tarn::cli {

/// The signals that close a session.
inline constexpr int kCloseSignals[] = {SIGINT, SIGTERM, SIGHUP};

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
