/*
 * Pairs a cancellable child context with an async loop that open() keeps only when usable.
 */
#include "transport/loop_forwards.h"

#include "transport/request_runner.h"

namespace tarn::transport::detail {

LoopForwards::LoopForwards(const Context& parent) : ctx_(Context::WithCancel(parent)) {}

void LoopForwards::open() {
  auto loop = std::make_unique<http::AsyncLoop>();
  if (loop->usable())
    loop_ = std::move(loop);
}

void LoopForwards::stop() {
  if (loop_)
    loop_->stop(RequestRunner::Limits{}.grace, [this] { ctx_.cancel(); });
  // Without a loop no grace callback exists, so this call ends the context.
  ctx_.cancel();
}

} // namespace tarn::transport::detail
