#pragma once
// JSON bodies of the long-poll transport: what the client posts and how it reads the relay's
// replies. Internal to the transport module (and its tests).

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "exchange/exchange.h"
#include "transport/transport.h"

namespace tarn::transport::detail {

/// {"localTarget","mode","sourceId","subdomain"}: every key present, in byte order.
std::string pollRegisterBody(const Options& opts);
/// {"error","headers","latencyMs","rawBodyBase64","requestId","statusCode"}; headers null
/// when the result has no header map.
std::string pollResponseBody(const ForwardResult& res);

/// The registration reply as a SessionInfo (Transport as the relay named it). Missing keys
/// and nulls stay empty; a value of the wrong JSON type fails.
Result<SessionInfo> decodePollSession(std::string_view text);
/// The requests of a Next reply, in order, bodies decoded leniently. A missing or null
/// "requests" is no request; anything not of the expected shape fails.
Result<std::vector<IncomingRequest>> decodePollBatch(std::string_view text);

} // namespace tarn::transport::detail
