#pragma once
// Replays one relayed request against the local target and captures the answer.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/base.h"

namespace tarn::forwarder {

/// Header name -> one value (several values joined with ", ").
using HeaderMap = std::map<std::string, std::string>;

struct IncomingRequest {
  std::string RequestID;
  std::string Method;
  std::string Path;
  std::string QueryString;
  std::optional<HeaderMap> Headers; // nullopt: the relay sent none
  std::string RawBody;              // raw bytes
  std::string SourceID;
  std::string SignatureStatus;
};

struct ForwardResult {
  std::string RequestID;
  std::int64_t StatusCode = 0;
  std::optional<HeaderMap> Headers; // always set by ForwardRaw
  std::string RawBody;              // raw bytes, at most kMaxResponseBody
  std::int64_t LatencyMs = 0;
  std::string Error;
};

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
