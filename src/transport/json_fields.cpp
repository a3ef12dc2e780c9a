#include "transport/json_fields.h"

#include <boost/json/parse.hpp>

namespace tarn::transport::detail {

namespace bj = boost::json;

Result<bj::value> parseJson(std::string_view text) {
  // With an error code, malformed text comes back as an Error instead of an exception.
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec);
  if (ec)
    return Error{ec.message()};
  return v;
}

const char* jsonKindName(const bj::value& v) {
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
  // Signed, unsigned and floating-point values are separate kinds in Boost.JSON but share one name
  // here.
  default:
    return "number";
  }
}

FieldReader& FieldReader::string(std::string_view key, std::string& out) {
  if (const bj::value* v = find(key, FieldWant::String, bj::kind::string))
    out.assign(v->get_string().data(), v->get_string().size());
  return *this;
}

FieldReader& FieldReader::base64(std::string_view key, Bytes& out) {
  if (const bj::value* v = find(key, FieldWant::String, bj::kind::string)) {
    const bj::string& text = v->get_string();
    out = base64::decodeLenient(std::string_view(text.data(), text.size())).bytes;
  }
  return *this;
}

FieldReader& FieldReader::boolean(std::string_view key, bool& out) {
  if (const bj::value* v = find(key, FieldWant::Bool, bj::kind::bool_))
    out = v->get_bool();
  return *this;
}

FieldReader& FieldReader::headers(std::string_view key, std::optional<HeaderMap>& out) {
  const bj::value* v = find(key, FieldWant::Object, bj::kind::object);
  if (!v)
    return *this;
  // Filled apart from `out`, so {"A":"x","B":1} fails at B without handing over A. An empty object
  // still sets `out`, to an empty map.
  HeaderMap m;
  // The parser keeps the last of repeated keys, so every name comes once.
  for (const auto& kv : v->get_object()) {
    const bj::value& value = kv.value();
    if (value.is_string()) {
      m.emplace(std::string(kv.key()), std::string(value.get_string()));
    } else if (value.is_null() && rules_.nullHeaderValues) {
      m.emplace(std::string(kv.key()), std::string());
    } else {
      fail(key, FieldWant::HeaderValue, value);
      return *this;
    }
  }
  out = std::move(m);
  return *this;
}

FieldReader& FieldReader::session(SessionInfo& s, bool withTransport) {
  string("sessionId", s.SessionID)
      .string("subdomain", s.Subdomain)
      .string("publicUrl", s.PublicURL)
      .string("pathUrl", s.PathURL)
      .boolean("isStatic", s.IsStatic);
  // When false, Transport keeps whatever the caller put there.
  if (withTransport)
    string("transport", s.Transport);
  return string("mode", s.Mode).string("sourceId", s.SourceID);
}

// The pointer leads into the parsed document and is valid only as long as that is.
const bj::array* FieldReader::array(std::string_view key) {
  const bj::value* v = find(key, FieldWant::Array, bj::kind::array);
  return v ? &v->get_array() : nullptr;
}

const bj::value* FieldReader::find(std::string_view key, FieldWant want, bj::kind kind) {
  if (!obj_ || err_)
    return nullptr;
  const bj::value* v = obj_->if_contains(key);
  if (!v || v->is_null())
    return nullptr;
  if (v->kind() != kind) {
    fail(key, want, *v);
    return nullptr;
  }
  return v;
}

void FieldReader::fail(std::string_view key, FieldWant want, const bj::value& got) {
  // The enum's value is the index into wantNames, so both must keep the same order.
  err_ = rules_.typeError(key, rules_.wantNames[static_cast<std::size_t>(want)], got);
}

} // namespace tarn::transport::detail
