// One exchange as one line of the recording. Every text that must come back exactly (path,
// query, header lines, bodies) is written as JSON text when it is valid UTF-8 and as base64
// under the key with "Base64" appended otherwise, since a JSON string cannot carry other bytes.

#include <boost/json.hpp>

#include "record/json_fields.h"
#include "record/record.h"

namespace tarn::record {

namespace {

using detail::isUtf8;

void exactText(json::Writer& w, std::string_view key, std::string_view value) {
  if (isUtf8(value)) {
    w.key(key).string(value);
  } else {
    w.key(std::string(key) + "Base64").base64String(value);
  }
}

// A plain line is [name, value]. If either part is not UTF-8, both are encoded, because the one
// "base64" mark covers the whole line: "x" with the bytes 63 61 66 E9 becomes
// ["eA==","Y2Fm6Q==","base64"].
void headerLines(json::Writer& w, const HeaderLines& lines) {
  w.beginArray();
  for (const auto& [name, value] : lines) {
    w.beginArray();
    if (isUtf8(name) && isUtf8(value)) {
      w.string(name).string(value);
    } else {
      w.base64String(name).base64String(value).string("base64");
    }
    w.endArray();
  }
  w.endArray();
}

// The reverse of exactText: the base64 key wins, a null one counts as missing, and with neither
// key the result is "". Unlike the HAR reader's exactExtra, a base64 key of another type is an
// error.
Result<std::string> readExact(const boost::json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(std::string(key) + "Base64"); v && !v->is_null()) {
    if (!v->is_string())
      return Error{"\"" + std::string(key) + "Base64\" is not a string"};
    auto d = base64::decodeLenient(std::string_view(v->get_string()));
    if (!d.ok)
      return Error{"\"" + std::string(key) + "Base64\": " + d.error};
    return std::move(d.bytes);
  }
  return detail::stringField(o, key);
}

// Takes the value and not the object, because missing and null are for the caller to judge: for a
// request they mean that no headers were sent.
Result<HeaderLines> readHeaderLines(const boost::json::value& v) {
  if (!v.is_array())
    return Error{"\"headers\" is not an array"};
  HeaderLines lines;
  for (const auto& line : v.get_array()) {
    const auto* a = line.if_array();
    // The size is tested first, since the later parts of the condition index elements 0 and 1.
    if (!a || a->size() < 2 || a->size() > 3 || !(*a)[0].is_string() || !(*a)[1].is_string())
      return Error{"a header line is not [name, value]"};
    std::string name((*a)[0].get_string());
    std::string value((*a)[1].get_string());
    if (a->size() == 3) {
      // Any other mark is refused, so that text in an unknown encoding is not taken for the header
      // itself.
      if (!(*a)[2].is_string() || (*a)[2].get_string() != "base64")
        return Error{"a header line has an unknown encoding"};
      auto n = base64::decodeLenient(name);
      auto val = base64::decodeLenient(value);
      if (!n.ok || !val.ok)
        return Error{"a header line is not valid base64"};
      name = std::move(n.bytes);
      value = std::move(val.bytes);
    }
    lines.emplace_back(std::move(name), std::move(value));
  }
  return lines;
}

} // namespace

std::string encodeLine(const Exchange& ex) {
  json::Writer w;
  // Base64 turns 3 bytes into 4, so 3000 body bytes need 4000. The 1024 is an allowance for the
  // other fields.
  w.reserve(ex.requestBody.size() * 4 / 3 + ex.responseBody.size() * 4 / 3 + 1024);
  w.beginObject();
  // Has to stay the first key: parse() in reader.cpp recognises a recording by its opening
  // {"type": and decodeLine refuses a line with another type.
  w.key("type").string("exchange");
  w.key("id").string(ex.id);
  w.key("time").string(ex.time);
  w.key("sessionId").string(ex.sessionId);
  w.key("mode").string(ex.mode);
  w.key("target").string(ex.target);
  // Optional fields are left out when empty to keep lines short; decodeLine reads a missing one as
  // "".
  if (!ex.sessionName.empty())
    w.key("sessionName").string(ex.sessionName);
  if (!ex.route.empty())
    w.key("route").string(ex.route);
  if (!ex.signature.empty())
    w.key("signature").string(ex.signature);
  if (!ex.sourceId.empty())
    w.key("sourceId").string(ex.sourceId);
  if (!ex.signatureStatus.empty())
    w.key("signatureStatus").string(ex.signatureStatus);

  w.key("request").beginObject();
  exactText(w, "method", ex.method);
  exactText(w, "path", ex.path);
  exactText(w, "query", ex.query);
  w.key("headers");
  // null and [] are not the same: null says that the relay sent no headers, [] that the list was
  // empty. decodeLine restores the difference.
  if (ex.requestHeaders)
    headerLines(w, *ex.requestHeaders);
  else
    w.null();
  exactText(w, "body", ex.requestBody.view());
  w.endObject();

  w.key("response").beginObject();
  w.key("status").integer(ex.status);
  w.key("headers");
  headerLines(w, ex.responseHeaders);
  exactText(w, "body", ex.responseBody.view());
  if (ex.truncated)
    w.key("truncated").boolean(true);
  w.endObject();

  w.key("latencyMs").integer(ex.latencyMs);
  if (!ex.error.empty())
    w.key("error").string(ex.error);
  if (!ex.replayOf.empty())
    w.key("replayOf").string(ex.replayOf);
  if (!ex.edited.empty()) {
    w.key("edited").beginArray();
    for (const auto& name : ex.edited)
      w.string(name);
    w.endArray();
  }
  w.endObject();
  std::string out = w.take();
  // The one raw line end in the text, since JSON escapes those inside strings. The reader splits
  // on it, so a body with line breaks still stays on one line.
  out.push_back('\n');
  return out;
}

Result<Exchange> decodeLine(std::string_view line) {
  boost::system::error_code ec;
  boost::json::parse_options opts;
  // A line that encodeLine writes nests four deep: the object, "request", "headers" and one header
  // line. Bodies are strings, so JSON inside them adds no depth.
  opts.max_depth = 16;
  // With an error code given, malformed input is reported through it and not thrown, so a
  // half-written line becomes an ordinary error that the reader can skip.
  boost::json::value v = boost::json::parse(line, ec, {}, opts);
  if (ec)
    return Error{"not JSON: " + ec.message()};
  const auto* o = v.if_object();
  if (!o)
    return Error{"not a JSON object"};
  auto type = detail::stringField(*o, "type");
  if (!type)
    return type.error();
  // parseLines in reader.cpp matches the start of this text, "not an exchange", to pass over other
  // kinds of line silently. With other wording they would each produce a warning.
  if (*type != "exchange")
    return Error{"not an exchange (type \"" + *type + "\")"};

  Exchange ex;
  // These were written as plain JSON strings, so stringField is enough. A missing key leaves "",
  // one of another type fails the line.
  for (auto [key, field] : {std::pair{"id", &ex.id},
                            {"time", &ex.time},
                            {"sessionId", &ex.sessionId},
                            {"mode", &ex.mode},
                            {"target", &ex.target},
                            {"sessionName", &ex.sessionName},
                            {"route", &ex.route},
                            {"signature", &ex.signature},
                            {"sourceId", &ex.sourceId},
                            {"signatureStatus", &ex.signatureStatus},
                            {"error", &ex.error},
                            {"replayOf", &ex.replayOf}}) {
    auto s = detail::stringField(*o, key);
    if (!s)
      return s.error();
    *field = std::move(*s);
  }
  auto latency = detail::intField(*o, "latencyMs");
  if (!latency)
    return latency.error();
  ex.latencyMs = *latency;
  // Read leniently: a value that is not an array, or a name that is not a string, is passed over
  // without failing the line.
  if (const auto* edited = o->if_contains("edited"); edited && edited->is_array())
    for (const auto& name : edited->get_array())
      if (name.is_string())
        ex.edited.emplace_back(name.get_string());

  auto req = detail::objectField(*o, "request");
  if (!req)
    return req.error();
  // The request is required, while a missing response further down leaves status 0, no headers and
  // an empty body.
  if (!*req)
    return Error{"no \"request\""};
  // These may be stored under "methodBase64", "pathBase64" or "queryBase64", hence readExact and
  // not stringField.
  for (auto [key, field] :
       {std::pair{"method", &ex.method}, {"path", &ex.path}, {"query", &ex.query}}) {
    auto s = readExact(**req, key);
    if (!s)
      return s.error();
    *field = std::move(*s);
  }
  // Catches a missing method as well as an empty one, since readExact gives "" for both.
  if (ex.method.empty())
    return Error{"the request has no method"};
  // Missing or null leaves requestHeaders at nullopt; an empty array sets it to an empty list.
  if (const auto* h = (*req)->if_contains("headers"); h && !h->is_null()) {
    auto lines = readHeaderLines(*h);
    if (!lines)
      return lines.error();
    ex.requestHeaders = std::move(*lines);
  }
  auto body = readExact(**req, "body");
  if (!body)
    return body.error();
  ex.requestBody = Bytes(std::move(*body));

  auto res = detail::objectField(*o, "response");
  if (!res)
    return res.error();
  if (*res) {
    auto status = detail::intField(**res, "status");
    if (!status)
      return status.error();
    ex.status = *status;
    if (const auto* h = (*res)->if_contains("headers"); h && !h->is_null()) {
      auto lines = readHeaderLines(*h);
      if (!lines)
        return lines.error();
      ex.responseHeaders = std::move(*lines);
    }
    auto rbody = readExact(**res, "body");
    if (!rbody)
      return rbody.error();
    ex.responseBody = Bytes(std::move(*rbody));
    // Written only when true, so a missing flag means a whole body. A value that is not a boolean
    // is ignored.
    if (const auto* t = (*res)->if_contains("truncated"); t && t->is_bool())
      ex.truncated = t->get_bool();
  }
  return ex;
}

} // namespace tarn::record
