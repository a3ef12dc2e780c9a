#pragma once
// The vocabulary of one relayed exchange, shared by the transports, the forwarder, the
// inspector and the session: the request as the relay delivered it and the local answer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/base.h"

namespace tarn {

/// Header name -> one value (several values joined with ", ").
using HeaderMap = std::map<std::string, std::string>;

struct IncomingRequest {
  std::string RequestID;
  std::string Method;
  std::string Path;
  std::string QueryString;
  std::optional<HeaderMap> Headers; // nullopt: the relay sent none
  Bytes RawBody;                    // raw bytes, shared by every reader
  std::string SourceID;
  std::string SignatureStatus;
};

struct ForwardResult {
  std::string RequestID;
  std::int64_t StatusCode = 0;
  std::optional<HeaderMap> Headers; // always set by ForwardRaw
  Bytes RawBody;                    // raw bytes, shared by every reader
  std::int64_t LatencyMs = 0;
  std::string Error;
  bool Truncated = false; // the body was cut at a size limit
};

} // namespace tarn
