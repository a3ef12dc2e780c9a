#pragma once
// The session's forwards whose completion has not run yet. A forwarder shared with other
// sessions outlives this one: ~Session waits here for its own forwards, and a completion that
// comes after the wait gave up finds the gate closed and leaves the session alone.
// Internal to the module.

#include <chrono>
#include <cstddef>

#include "base/base.h"

namespace tarn::session::detail {

class ForwardGate {
public:
  /// A forward is handed over; false once closed.
  bool enter() {
    MutexLock lk(mu_);
    if (closed_)
      return false;
    ++open_;
    return true;
  }
  /// Its completion begins; false once closed: then it must not touch the session.
  bool beginCompletion() {
    MutexLock lk(mu_);
    if (closed_) {
      --open_;
      return false;
    }
    ++running_;
    return true;
  }
  void endCompletion() {
    {
      MutexLock lk(mu_);
      --running_;
      --open_;
    }
    cv_.notifyAll();
  }
  /// True when every forward handed over has completed within `bound`.
  bool waitIdle(std::chrono::milliseconds bound) {
    MutexLock lk(mu_);
    return cv_.waitFor(lk, bound, [&]() TARN_REQUIRES(mu_) { return open_ == 0; });
  }
  /// No completion begins after it; one running (which never waits) is waited for.
  void close(std::chrono::milliseconds bound) {
    MutexLock lk(mu_);
    closed_ = true;
    (void)cv_.waitFor(lk, bound, [&]() TARN_REQUIRES(mu_) { return running_ == 0; });
  }

private:
  Mutex mu_;
  CondVar cv_;
  std::size_t open_ TARN_GUARDED_BY(mu_) = 0;    // handed over, completion not yet ended
  std::size_t running_ TARN_GUARDED_BY(mu_) = 0; // completions running now
  bool closed_ TARN_GUARDED_BY(mu_) = false;
};

} // namespace tarn::session::detail
