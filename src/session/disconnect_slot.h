#pragma once
// The one-slot disconnect queue a session waits on: the transport's report never blocks, a
// second report is dropped, and the wait also ends when the session context is cancelled.

#include <optional>
#include <random>
#include <string>

#include "base/base.h"

namespace tarn::session::detail {

class DisconnectSlot {
public:
  void offer(const std::string& reason) {
    {
      MutexLock lk(mu_);
      if (slot_)
        return;
      slot_ = reason;
    }
    cv_.notifyAll();
  }

  /// Takes the lock before notifying: a waiter between testing its condition and blocking
  /// would otherwise miss the signal.
  void wake() {
    { MutexLock lk(mu_); }
    cv_.notifyAll();
  }

  bool lost() {
    MutexLock lk(mu_);
    return slot_.has_value();
  }

  /// How a wait that finds both a report and the cancellation decides.
  enum class BothPending { EitherAtRandom, Cancellation };

  /// The report, or nullopt for the cancellation of `ctx`.
  std::optional<std::string> wait(const Context& ctx, BothPending both) {
    MutexLock lk(mu_);
    cv_.wait(lk, [&]() TARN_REQUIRES(mu_) { return slot_.has_value() || ctx.cancelled(); });
    if (ctx.cancelled()) {
      if (!slot_ || both == BothPending::Cancellation)
        return std::nullopt;
      std::random_device rd;
      if (rd() & 1)
        return std::nullopt;
    }
    return slot_;
  }

private:
  Mutex mu_;
  CondVar cv_;
  std::optional<std::string> slot_ TARN_GUARDED_BY(mu_);
};

} // namespace tarn::session::detail
