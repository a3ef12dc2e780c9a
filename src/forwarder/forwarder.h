#pragma once
// Replays one relayed request against the local target and captures the answer.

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

/// Never fails: an unbuildable request or an unreachable target is a 502 result.
/// Safe to call from many threads at once. Cancelling `ctx` aborts the transfer.
ForwardResult ForwardRaw(const Context& ctx, const std::string& localTarget, IncomingRequest req);

/// True for the ten hop-by-hop names (tested on the lower-cased name).
bool isHopByHop(std::string_view name);

} // namespace tarn::forwarder
