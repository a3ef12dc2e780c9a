#pragma once
// Where each request of a session goes: straight to the local target in a session without
// routes (exactly as before routes existed), else where its first matching route says.

#include <atomic>
#include <functional>
#include <string>

#include "base/base.h"
#include "exchange/exchange.h"
#include "forwarder/forwarder.h"
#include "routes/routes.h"
#include "session/session.h"

namespace tarn::cli {

class Router {
public:
  /// `onLog` gets the status line said once, on the first request no route takes.
  Router(std::string localTarget, forwarder::ForwardOptions options, routes::RouteTable table,
         std::function<void(const std::string&)> onLog);

  /// The session's route hook: what answers `req`. Safe from any thread; never waits.
  session::Route decide(const IncomingRequest& req) const;
  /// Decides and forwards on the caller's thread (replays from the inspector); the result
  /// names the route taken.
  ForwardResult forward(const Context& ctx, const IncomingRequest& req) const;

  const routes::RouteTable& table() const { return table_; }
  /// Where a request goes that its route sends nowhere else, and how every forward goes.
  const std::string& target() const { return target_; }
  const forwarder::ForwardOptions& options() const { return options_; }

private:
  std::string target_;
  forwarder::ForwardOptions options_;
  routes::RouteTable table_;
  std::function<void(const std::string&)> onLog_;
  mutable std::atomic<bool> saidNoRoute_{false};
};

} // namespace tarn::cli
