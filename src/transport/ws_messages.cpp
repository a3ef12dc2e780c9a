#include "transport/ws_messages.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/base.h"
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

/// Reads the relay's object field by field; the first wrong-typed field fails the message.
class Fields {
public:
  explicit Fields(const bj::object* obj) : obj_(obj) {}

  void str(const char* key, std::string& out) {
    const bj::value* v = find(key);
    if (!v)
      return;
    if (!v->is_string())
      return fail(key, "string", *v);
    out.assign(v->get_string().data(), v->get_string().size());
  }

  void boolean(const char* key, bool& out) {
    const bj::value* v = find(key);
    if (!v)
      return;
    if (!v->is_bool())
      return fail(key, "bool", *v);
    out = v->get_bool();
  }

  void stringMap(const char* key, std::optional<HeaderMap>& out) {
    const bj::value* v = find(key);
    if (!v)
      return;
    if (!v->is_object())
      return fail(key, "object", *v);
    HeaderMap m;
    for (const auto& kv : v->get_object()) {
      std::string name(kv.key());
      if (kv.value().is_null()) {
        m[name];
        continue;
      }
      if (!kv.value().is_string())
        return fail(key, "object of strings", kv.value());
      m[name] = std::string(kv.value().get_string());
    }
    out = std::move(m);
  }

  Status status() const { return err_ ? Status(Error{*err_}) : Status::Ok(); }

private:
  // Absent and null read the same: the field stays empty.
  const bj::value* find(const char* key) const {
    if (!obj_ || err_)
      return nullptr;
    const bj::value* v = obj_->if_contains(key);
    return v && !v->is_null() ? v : nullptr;
  }

  void fail(const char* key, const char* want, const bj::value& got) {
    err_ = "json: cannot read " + std::string(kindOf(got)) + " as " + want + " in field \"" + key +
           "\"";
  }

  static const char* kindOf(const bj::value& v) {
    switch (v.kind()) {
    case bj::kind::string:
      return "string";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::object:
      return "object";
    case bj::kind::array:
      return "array";
    case bj::kind::null:
      return "null";
    default:
      return "number";
    }
  }

  const bj::object* obj_;
  std::optional<std::string> err_;
};

// Parses one relay message; a top-level null reads as an object without keys.
Result<bj::value> parseObject(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec);
  if (ec)
    return Error{"json: " + ec.message()};
  if (!v.is_object() && !v.is_null())
    return Error{"json: message is not an object"};
  return v;
}

} // namespace

Result<WSRegisterReply> decodeWSRegisterReply(std::string_view text) {
  auto parsed = parseObject(text);
  if (!parsed)
    return parsed.error();
  Fields f(parsed->if_object());
  WSRegisterReply r;
  f.str("type", r.type);
  f.str("message", r.message);
  f.str("sessionId", r.session.SessionID);
  f.str("subdomain", r.session.Subdomain);
  f.str("publicUrl", r.session.PublicURL);
  f.str("pathUrl", r.session.PathURL);
  f.boolean("isStatic", r.session.IsStatic);
  f.str("mode", r.session.Mode);
  f.str("sourceId", r.session.SourceID);
  if (Status s = f.status(); !s)
    return s.error();
  return r;
}

Result<WSSessionMessage> decodeWSSessionMessage(std::string_view text) {
  auto parsed = parseObject(text);
  if (!parsed)
    return parsed.error();
  Fields f(parsed->if_object());
  WSSessionMessage m;
  f.str("type", m.type);
  f.str("message", m.message);
  f.str("requestId", m.requestId);
  f.str("method", m.method);
  f.str("path", m.path);
  f.str("queryString", m.queryString);
  f.stringMap("headers", m.headers);
  f.str("rawBodyBase64", m.rawBodyBase64);
  f.str("sourceId", m.sourceId);
  f.str("signatureStatus", m.signatureStatus);
  if (Status s = f.status(); !s)
    return s.error();
  return m;
}

IncomingRequest wsIncomingRequest(WSSessionMessage msg) {
  IncomingRequest req;
  req.RequestID = std::move(msg.requestId);
  req.Method = std::move(msg.method);
  req.Path = std::move(msg.path);
  req.QueryString = std::move(msg.queryString);
  req.Headers = std::move(msg.headers);
  req.RawBody = base64::decodeLenient(msg.rawBodyBase64).bytes;
  req.SourceID = std::move(msg.sourceId);
  req.SignatureStatus = std::move(msg.signatureStatus);
  return req;
}

} // namespace tarn::transport::detail
