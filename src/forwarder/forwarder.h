#pragma once
// Replays one relayed request against the local target and captures the answer.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/base.h"
#include "exchange/exchange.h"

namespace tarn::forwarder {

inline constexpr std::size_t kMaxResponseBody = 4194304;
/// Overall limit of one forward: connect, send, response headers and body.
inline constexpr std::chrono::milliseconds kForwardTimeout{25000};

struct ForwardOptions {
  std::chrono::milliseconds timeout = kForwardTimeout;
};

/// Never fails: an unbuildable request or an unreachable target is a 502 result.
/// Safe to call from many threads at once. Cancelling `ctx` aborts the transfer promptly:
/// before the response headers it yields the unreachable result, during the body a success
/// with the part read so far.
ForwardResult ForwardRaw(const Context& ctx, const std::string& localTarget, IncomingRequest req);
ForwardResult ForwardRaw(const Context& ctx, const std::string& localTarget, IncomingRequest req,
                         const ForwardOptions& options);

/// True for the ten hop-by-hop names (tested on the lower-cased name).
bool isHopByHop(std::string_view name);

} // namespace tarn::forwarder
