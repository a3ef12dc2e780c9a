#pragma once
// What the fuzz targets share: a failed property names itself before aborting, so the
// finding's log says which one broke.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/base64.h"
#include "base/json_writer.h"
#include "exchange/exchange.h"
#include "transport/transport.h"

namespace tarn::fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok)
    fail(what);
}

/// Strict Boost.JSON parse; a failure is a finding (the text was produced by our writer).
inline boost::json::value parseOurs(std::string_view text, const char* what) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec)
    fail(what);
  return v;
}

/// Whether the text is valid UTF-8 by the writer's own rule.
inline bool validUtf8(std::string_view s) {
  return json::repairUtf8(s) == s;
}

/// A JSON string member of an object equals `want` after the writer's UTF-8 repair.
inline void checkMember(const boost::json::object& o, const char* key, std::string_view want) {
  const boost::json::value* v = o.if_contains(key);
  check(v && v->is_string(), key);
  check(std::string_view(v->get_string()) == json::repairUtf8(want), key);
}

/// Bytes a decoded request holds: never more than the message it came from.
inline std::size_t heldBytes(const IncomingRequest& r) {
  std::size_t n = r.RequestID.size() + r.Method.size() + r.Path.size() + r.QueryString.size() +
                  r.RawBody.size() + r.SourceID.size() + r.SignatureStatus.size();
  if (r.Headers)
    for (const auto& [k, v] : *r.Headers)
      n += k.size() + v.size();
  return n;
}

/// Bytes a decoded session holds.
inline std::size_t heldBytes(const transport::SessionInfo& s) {
  return s.SessionID.size() + s.Subdomain.size() + s.PublicURL.size() + s.PathURL.size() +
         s.Transport.size() + s.Mode.size() + s.SourceID.size();
}

/// Our JSON answer to a relayed request carries the result's id, error, status, latency, body
/// and headers (names that are not valid UTF-8 are repaired and may collide, so they are not
/// looked up).
inline void checkAnswer(const boost::json::object& o, const ForwardResult& res) {
  checkMember(o, "requestId", res.RequestID);
  checkMember(o, "error", res.Error);
  check(o.at("statusCode").as_int64() == res.StatusCode, "answer: status code");
  check(o.at("latencyMs").as_int64() == res.LatencyMs, "answer: latency");
  const base64::Decoded back = base64::decodeLenient(o.at("rawBodyBase64").as_string());
  check(back.ok && back.bytes == res.RawBody, "answer: body does not decode back");
  if (!res.Headers) {
    check(o.at("headers").is_null(), "answer: headers not null");
    return;
  }
  const boost::json::object& h = o.at("headers").as_object();
  check(h.size() <= res.Headers->size(), "answer: more headers than given");
  for (const auto& [k, val] : *res.Headers) {
    if (!validUtf8(k))
      continue;
    const boost::json::value* got = h.if_contains(k);
    check(got && got->is_string() && std::string_view(got->get_string()) == json::repairUtf8(val),
          "answer: header lost or changed");
  }
}

} // namespace tarn::fuzz
