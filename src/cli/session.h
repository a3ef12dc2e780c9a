#pragma once
// Runs one tunnel or listen session from connecting to the end of the process.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "forwarder/forwarder.h"
#include "routes/routes.h"

namespace tarn::cli {

struct SigningKey;

struct sessionParams {
  std::string name; ///< the session's name in `tarn up`, on its lines and events; "" alone
  std::string mode;
  std::string subdomain;
  std::string sourceID;
  std::string localTarget;
  std::string serverURL;
  std::string grpcAddr;
  std::string apiKey;
  std::string preference;
  std::int64_t inspectorPort = 0;
  forwarder::ForwardOptions forward; // how requests reach the local target
  std::int64_t inspectorMaxBytes = 256 * 1024 * 1024;
  // How the session reports itself; not part of what is sent to the relay.
  std::string logFormat = "text"; ///< "text" or "json", checked by the command
  bool apiKeyFromEnv = false;     ///< for the hint after a refused key
  /// Open a lost session again instead of ending; at most `maxRetries` attempts in a row
  /// (0: no limit).
  bool reconnect = false;
  std::int64_t maxRetries = 0;
  bool verbose = false;   ///< every failed attempt shows each transport's reason
  std::string recordPath; ///< --record: every exchange appended to this file; "" for none
  /// --verify: the scheme and secret every request's signature is checked with; null for none.
  std::shared_ptr<const SigningKey> verify;
  /// Per route (index-aligned with `routes`): a route's own "verify" key; null: `verify`.
  std::vector<std::shared_ptr<const SigningKey>> routeVerify;
  /// The first that matches decides where a request goes; none: every request goes to
  /// `localTarget`.
  routes::RouteTable routes;
};

/// Returns the process's exit status once every thread the session started has been
/// joined: 0 after an orderly close on SIGINT/SIGTERM, 1 on every other outcome.
int runSession(sessionParams params);

} // namespace tarn::cli
