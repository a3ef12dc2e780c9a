#pragma once
// The WebSocket transport. Internal to the transport module (and its tests); the cascade
// reaches it through connectWS.

#include <chrono>
#include <string>
#include <string_view>

#include "base/base.h"
#include "transport/detail.h"
#include "transport/transport.h"

namespace tarn::transport::detail {

/// The transport's fixed durations; tests shorten them.
struct WsTimings {
  /// Bounds the whole dial: lookup, TCP, TLS and the upgrade.
  std::chrono::milliseconds handshake{4000};
  /// Bounds the wait for the registration reply.
  std::chrono::milliseconds registerReply{4000};
  std::chrono::milliseconds keepAlive{15000};
};

/// The endpoint URL for a relay base URL: first "https://" -> "wss://", then first
/// "http://" -> "ws://" (case-sensitive), then the endpoint path.
std::string wsUrl(std::string_view serverURL);

/// connectWS with chosen durations: dials the relay, registers the session and starts the
/// reader and keep-alive tasks. On error nothing stays open. The callbacks in `opts` run on
/// the transport's threads.
Result<TransportPtr> connectWsWith(const Context& ctx, Options opts, const WsTimings& timings);

} // namespace tarn::transport::detail
