#include "transport/poll_messages.h"

#include <boost/json/value.hpp>

#include "base/base.h"
#include "transport/json_fields.h"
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
  // A 10-byte body counts as (10 + 2) / 3 * 4 = 16 base64 characters, so with an empty error 272
  // are reserved; header text is not counted.
  w.reserve(responseFieldsReserve(res, 256));
  writeResponseFields(w.beginObject(), res).endObject();
  return w.take();
}

namespace {

// "json: cannot read \"isStatic\": not a boolean".
std::string pollTypeError(std::string_view key, const char* wanted, const bj::value&) {
  return "json: cannot read \"" + std::string(key) + "\": not " + wanted;
}

constexpr FieldRules kPollRules{
    // The header map and its values are named alike.
    .wantNames = {"a string", "a boolean", "an object of strings", "an object of strings",
                  "an array"},
    .typeError = pollTypeError,
    .nullHeaderValues = false, // fails the reply
};

} // namespace

Result<SessionInfo> decodePollSession(std::string_view text) {
  Result<bj::value> v = parseJson(text);
  if (!v.ok())
    return v.error();
  if (!v->is_object())
    return Error{"json: registration reply is not an object"};
  SessionInfo s;
  FieldReader f(&v->get_object(), kPollRules);
  // With `true` the relay's `transport` value is read too; connectPollWith later overwrites it.
  if (Status st = f.session(s, true).status(); !st)
    return st.error();
  return s;
}

Result<std::vector<IncomingRequest>> decodePollBatch(std::string_view text) {
  Result<bj::value> v = parseJson(text);
  if (!v.ok())
    return v.error();
  if (!v->is_object())
    return Error{"json: poll reply is not an object"};
  std::vector<IncomingRequest> out;
  FieldReader reply(&v->get_object(), kPollRules);
  const bj::array* list = reply.array("requests");
  if (Status st = reply.status(); !st)
    return st.error();
  if (!list)
    return out;
  out.reserve(list->size());
  for (const bj::value& item : *list) {
    if (!item.is_object())
      return Error{"json: poll request is not an object"};
    IncomingRequest r;
    FieldReader f(&item.get_object(), kPollRules);
    f.string("requestId", r.RequestID)
        .string("method", r.Method)
        .string("path", r.Path)
        .string("queryString", r.QueryString)
        .headers("headers", r.Headers)
        .base64("rawBodyBase64", r.RawBody)
        .string("sourceId", r.SourceID)
        .string("signatureStatus", r.SignatureStatus);
    if (Status st = f.status(); !st)
      return st.error();
    out.push_back(std::move(r));
  }
  return out;
}

} // namespace tarn::transport::detail
