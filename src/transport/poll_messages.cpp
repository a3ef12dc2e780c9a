#include "transport/poll_messages.h"

#include <boost/json.hpp>

#include "base/base.h"
#include "transport/response_fields.h"

namespace tarn::transport::detail {
namespace bj = boost::json;

std::string pollRegisterBody(const Options& opts) {
  json::Writer w;
  w.beginObject();
  w.key("localTarget").string(opts.LocalTarget);
  w.key("mode").string(opts.Mode);
  w.key("sourceId").string(opts.SourceID);
  w.key("subdomain").string(opts.Subdomain);
  w.endObject();
  return w.take();
}

std::string pollResponseBody(const ForwardResult& res) {
  json::Writer w;
  w.reserve(responseFieldsReserve(res, 256));
  writeResponseFields(w.beginObject(), res).endObject();
  return w.take();
}

namespace {

Result<bj::value> parse(std::string_view text) {
  bj::error_code ec;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec);
  if (ec)
    return Error{ec.message()};
  return v;
}

Error typeError(std::string_view key, const char* want) {
  return Error{"json: cannot read \"" + std::string(key) + "\": not " + want};
}

/// Reads obj[key] into out when it is a string; missing or null leaves out alone.
Status readString(const bj::object& obj, std::string_view key, std::string& out) {
  const bj::value* v = obj.if_contains(key);
  if (!v || v->is_null())
    return {};
  if (!v->is_string())
    return typeError(key, "a string");
  out.assign(v->get_string().data(), v->get_string().size());
  return {};
}

Status readBool(const bj::object& obj, std::string_view key, bool& out) {
  const bj::value* v = obj.if_contains(key);
  if (!v || v->is_null())
    return {};
  if (!v->is_bool())
    return typeError(key, "a boolean");
  out = v->get_bool();
  return {};
}

Status readHeaders(const bj::object& obj, std::optional<HeaderMap>& out) {
  const bj::value* v = obj.if_contains("headers");
  if (!v || v->is_null())
    return {};
  if (!v->is_object())
    return typeError("headers", "an object of strings");
  HeaderMap m;
  for (const auto& kv : v->get_object()) {
    if (!kv.value().is_string())
      return typeError("headers", "an object of strings");
    m.emplace(std::string(kv.key()), std::string(kv.value().get_string()));
  }
  out = std::move(m);
  return {};
}

} // namespace

Result<SessionInfo> decodePollSession(std::string_view text) {
  Result<bj::value> v = parse(text);
  if (!v.ok())
    return v.error();
  if (!v->is_object())
    return Error{"json: registration reply is not an object"};
  const bj::object& o = v->get_object();
  SessionInfo s;
  for (Status st :
       {readString(o, "sessionId", s.SessionID), readString(o, "subdomain", s.Subdomain),
        readString(o, "publicUrl", s.PublicURL), readString(o, "pathUrl", s.PathURL),
        readBool(o, "isStatic", s.IsStatic), readString(o, "transport", s.Transport),
        readString(o, "mode", s.Mode), readString(o, "sourceId", s.SourceID)}) {
    if (!st.ok())
      return st.error();
  }
  return s;
}

Result<std::vector<IncomingRequest>> decodePollBatch(std::string_view text) {
  Result<bj::value> v = parse(text);
  if (!v.ok())
    return v.error();
  if (!v->is_object())
    return Error{"json: poll reply is not an object"};
  std::vector<IncomingRequest> out;
  const bj::value* list = v->get_object().if_contains("requests");
  if (!list || list->is_null())
    return out;
  if (!list->is_array())
    return typeError("requests", "an array");
  out.reserve(list->get_array().size());
  for (const bj::value& item : list->get_array()) {
    if (!item.is_object())
      return Error{"json: poll request is not an object"};
    const bj::object& o = item.get_object();
    IncomingRequest r;
    std::string body64;
    for (Status st : {readString(o, "requestId", r.RequestID), readString(o, "method", r.Method),
                      readString(o, "path", r.Path), readString(o, "queryString", r.QueryString),
                      readHeaders(o, r.Headers), readString(o, "rawBodyBase64", body64),
                      readString(o, "sourceId", r.SourceID),
                      readString(o, "signatureStatus", r.SignatureStatus)}) {
      if (!st.ok())
        return st.error();
    }
    // A faulty body is not reported: the request goes on with the groups that decoded.
    r.RawBody = base64::decodeLenient(body64).bytes;
    out.push_back(std::move(r));
  }
  return out;
}

} // namespace tarn::transport::detail
