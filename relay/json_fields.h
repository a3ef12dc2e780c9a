#pragma once
// Reading what clients send as JSON: an object, its string and integer fields, and the answer
// to a relayed request, which the long-poll respond body and the WebSocket "http_response"
// message carry with the same keys.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/base.h"
#include "relay/hub.h"

namespace tarn::relay {

/// The JSON object `text` holds, or why it is not one.
Result<boost::json::object> parseObject(std::string_view text);

/// Sets `out` from o[key] when that is a string; a missing key or null leaves `out` as it is;
/// any other type fails, naming the key.
Status readString(const boost::json::object& o, std::string_view key, std::string& out);
/// The same for an integer that fits 64 signed bits.
Status readInt(const boost::json::object& o, std::string_view key, std::int64_t& out);

/// The client-chosen fields of a registration: "mode", "subdomain", "sourceId" and
/// "localTarget", as readString reads them; the first of the wrong type fails.
Status readRegistration(const boost::json::object& o, Registration& reg);

/// {"requestId","statusCode","headers","rawBodyBase64","latencyMs","error"}: headers null or
/// missing stay unset; a field of the wrong type or a body that is not base64 fails.
Result<RelayedResponse> parseResponse(const boost::json::object& o);

} // namespace tarn::relay
