#pragma once
// JSON messages of the WebSocket transport: what the client writes and how it reads the
// relay's. Internal to the transport module (and its tests).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"
#include "exchange/exchange.h"
#include "transport/transport.h"

namespace tarn::transport::detail {

/// Every outgoing message: its JSON text and one trailing line feed.
std::string wsRegisterMessage(const Options& opts);
std::string wsPingMessage(std::int64_t timestampMs);
std::string wsResponseMessage(const ForwardResult& res);

/// The relay's answer to the registration.
struct WsRegisterReply {
  std::string type;
  std::string message;
  SessionInfo session; // Transport left empty: the caller sets it
};

/// One message of the session.
struct WsSessionMessage {
  std::string type;
  std::string message;
  std::string requestId;
  std::string method;
  std::string path;
  std::string queryString;
  std::optional<HeaderMap> headers;
  Bytes rawBody; // "rawBodyBase64", decoded leniently: a faulty group ends the body
  std::string sourceId;
  std::string signatureStatus;
};

/// Unlisted keys are ignored; a missing key or null leaves the field empty; a value of the
/// wrong JSON type fails the whole message.
Result<WsRegisterReply> decodeWsRegisterReply(std::string_view text);
Result<WsSessionMessage> decodeWsSessionMessage(std::string_view text);

/// The request a session message carries, its body as decoded.
IncomingRequest wsIncomingRequest(WsSessionMessage msg);

} // namespace tarn::transport::detail
