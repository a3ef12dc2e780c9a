#include "transport/ws_messages.h"

#include <boost/json/value.hpp>

#include "base/base.h"
#include "transport/json_fields.h"
#include "transport/response_fields.h"

namespace tarn::transport::detail {

namespace bj = boost::json;

std::string wsRegisterMessage(const Options& opts) {
  json::Writer w;
  w.beginObject()
      .key("apiKey")
      .string(opts.APIKey)
      .key("localTarget")
      .string(opts.LocalTarget)
      .key("mode")
      .string(opts.Mode)
      .key("sourceId")
      .string(opts.SourceID)
      .key("subdomain")
      .string(opts.Subdomain)
      .key("type")
      .string("register")
      .endObject();
  return w.take() + "\n";
}

// A text message sent by keepAlive, separate from the WebSocket ping frames that watchLink sends
// on an idle link.
std::string wsPingMessage(std::int64_t timestampMs) {
  json::Writer w;
  w.beginObject().key("timestampMs").integer(timestampMs).key("type").string("ping").endObject();
  return w.take() + "\n";
}

std::string wsResponseMessage(const ForwardResult& res) {
  json::Writer w;
  w.reserve(responseFieldsReserve(res, 512 + res.RequestID.size()));
  writeResponseFields(w.beginObject(), res)
      .key("type")
      .string("http_response")
      .endObject()
      .raw("\n"); // after the top-level value: no separator is added
  return w.take();
}

namespace {

// "json: cannot read number as string in field \"type\"": the kind found, the kind wanted.
std::string wsTypeError(std::string_view key, const char* wanted, const bj::value& got) {
  return "json: cannot read " + std::string(jsonKindName(got)) + " as " + wanted + " in field \"" +
         std::string(key) + "\"";
}

constexpr FieldRules kWsRules{
    .wantNames = {"string", "bool", "object", "object of strings", "array"},
    .typeError = wsTypeError,
    .nullHeaderValues = true, // read as an empty value
};

// Parses one relay message; a top-level null reads as an object without keys.
Result<bj::value> parseObject(std::string_view text) {
  auto v = parseJson(text);
  if (!v)
    return Error{"json: " + v.error().text};
  // Null passes here, and if_object() then gives the FieldReader a null pointer. A registration
  // reply of null thus decodes with an empty type, which connectWSWith refuses as unexpected.
  if (!v->is_object() && !v->is_null())
    return Error{"json: message is not an object"};
  return v;
}

} // namespace

Result<WsRegisterReply> decodeWsRegisterReply(std::string_view text) {
  auto parsed = parseObject(text);
  if (!parsed)
    return parsed.error();
  WsRegisterReply r;
  FieldReader f(parsed->if_object(), kWsRules);
  f.string("type", r.type).string("message", r.message).session(r.session, false);
  if (Status s = f.status(); !s)
    return s.error();
  return r;
}

Result<WsSessionMessage> decodeWsSessionMessage(std::string_view text) {
  auto parsed = parseObject(text);
  if (!parsed)
    return parsed.error();
  WsSessionMessage m;
  FieldReader f(parsed->if_object(), kWsRules);
  f.string("type", m.type)
      .string("message", m.message)
      .string("requestId", m.requestId)
      .string("method", m.method)
      .string("path", m.path)
      .string("queryString", m.queryString)
      .headers("headers", m.headers)
      .base64("rawBodyBase64", m.rawBody)
      .string("sourceId", m.sourceId)
      .string("signatureStatus", m.signatureStatus);
  if (Status s = f.status(); !s)
    return s.error();
  return m;
}

IncomingRequest wsIncomingRequest(WsSessionMessage msg) {
  IncomingRequest req;
  req.RequestID = std::move(msg.requestId);
  req.Method = std::move(msg.method);
  req.Path = std::move(msg.path);
  req.QueryString = std::move(msg.queryString);
  req.Headers = std::move(msg.headers);
  req.RawBody = std::move(msg.rawBody);
  req.SourceID = std::move(msg.sourceId);
  req.SignatureStatus = std::move(msg.signatureStatus);
  return req;
}

} // namespace tarn::transport::detail
