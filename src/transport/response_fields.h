#pragma once
// The answer's fields as both the WebSocket and the long-poll transport send them.
// Internal to the transport module.

#include "base/base.h"
#include "exchange/exchange.h"

namespace tarn::transport::detail {

/// Room an answer's fields take beyond the body's base64 and `extra`.
inline std::size_t responseFieldsReserve(const ForwardResult& res, std::size_t extra) {
  return (res.RawBody.size() + 2) / 3 * 4 + extra + res.Error.size();
}

/// "error","headers","latencyMs","rawBodyBase64","requestId","statusCode" in byte order,
/// inside an object the caller opened; headers null when the result has no header map. The
/// body's base64 is written straight into the writer's buffer.
inline json::Writer& writeResponseFields(json::Writer& w, const ForwardResult& res) {
  w.key("error").string(res.Error).key("headers");
  if (res.Headers)
    w.stringMap(*res.Headers);
  else
    w.null();
  return w.key("latencyMs")
      .integer(res.LatencyMs)
      .key("rawBodyBase64")
      .base64String(res.RawBody)
      .key("requestId")
      .string(res.RequestID)
      .key("statusCode")
      .integer(res.StatusCode);
}

} // namespace tarn::transport::detail
