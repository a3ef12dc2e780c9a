/*
 * Turns JSON sent by clients into the relay's own structs. Text goes through parseObject first,
 * and the resulting object then goes to readRegistration or parseResponse, which pull single
 * fields with readString and readInt. Failures travel as Status or Result values whose text names
 * the offending key, so that a caller can pass it on.
 */
#include "relay/json_fields.h"

#include <boost/json.hpp>

namespace tarn::relay {
namespace bj = boost::json;

Result<bj::object> parseObject(std::string_view text) {
  bj::error_code ec;
  // The overload taking an error_code reports bad syntax through `ec` where the plain one would
  // throw.
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec);
  if (ec)
    return Error{ec.message()};
  if (!v.is_object())
    return Error{"not a JSON object"};
  return std::move(v.get_object());
}

Status readString(const bj::object& o, std::string_view key, std::string& out) {
  const bj::value* v = o.if_contains(key);
  if (!v || v->is_null())
    return {};
  if (!v->is_string())
    return Error{"\"" + std::string(key) + "\" must be a string"};
  out = std::string(v->get_string());
  return {};
}

Status readInt(const bj::object& o, std::string_view key, std::int64_t& out) {
  const bj::value* v = o.if_contains(key);
  if (!v || v->is_null())
    return {};
  // The parser yields int64 for whole numbers that fit and uint64 only above that: 42 is taken,
  // 9223372036854775808 is refused, and 1.0 or 1e3 arrive as doubles and are refused too.
  if (v->is_int64())
    out = v->get_int64();
  else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    out = static_cast<std::int64_t>(v->get_uint64());
  else
    return Error{"\"" + std::string(key) + "\" must be an integer"};
  return {};
}

Status readRegistration(const bj::object& o, Registration& reg) {
  for (Status st : {readString(o, "mode", reg.mode), readString(o, "subdomain", reg.subdomain),
                    readString(o, "sourceId", reg.sourceId),
                    readString(o, "localTarget", reg.localTarget)}) {
    if (!st.ok())
      return st;
  }
  return {};
}

Result<RelayedResponse> parseResponse(const bj::object& o) {
  RelayedResponse r;
  std::string body64;
  // The whole list is evaluated, left to right, before the loop looks at the first Status, so its
  // order decides which error is reported.
  for (Status st : {readString(o, "requestId", r.requestId), readInt(o, "statusCode", r.statusCode),
                    readString(o, "rawBodyBase64", body64), readInt(o, "latencyMs", r.latencyMs),
                    readString(o, "error", r.error)}) {
    if (!st.ok())
      return st.error();
  }
  if (const bj::value* h = o.if_contains("headers"); h && !h->is_null()) {
    if (!h->is_object())
      return Error{"\"headers\" must be an object of strings"};
    HeaderMap m;
    for (const auto& kv : h->get_object()) {
      if (!kv.value().is_string())
        return Error{"\"headers\" must be an object of strings"};
      m[std::string(kv.key())] = std::string(kv.value().get_string());
    }
    r.headers = std::move(m);
  }
  base64::Decoded d = base64::decodeLenient(body64);
  if (!d.ok)
    return Error{"\"rawBodyBase64\": " + d.error};
  r.rawBody = std::move(d.bytes);
  return r;
}

} // namespace tarn::relay
