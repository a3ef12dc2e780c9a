#pragma once
// Forwards driven by one http::AsyncLoop instead of a runner worker each, and the context
// they run under. A transport that cannot make its loop keeps forwarding on its runner.
// Internal to the module.

#include <memory>

#include "base/base.h"
#include "http/http.h"

namespace tarn::transport::detail {

class LoopForwards {
public:
  /// The forwards' context ends with `parent`, and when stop() has waited its grace.
  explicit LoopForwards(const Context& parent);

  /// Makes the loop; loop() stays null when it could not be set up.
  void open();
  /// The loop, or null: not opened, or not usable.
  http::AsyncLoop* loop() const { return loop_.get(); }
  const Context& ctx() const { return ctx_; }

  /// As the runner ends its tasks: the loop refuses new forwards, those in flight get the
  /// runner's grace, then the context is cancelled. When it returns every completion has run.
  void stop();

private:
  const Context ctx_;
  std::unique_ptr<http::AsyncLoop> loop_;
};

} // namespace tarn::transport::detail
