// HAR entries back into exchanges: tarn's own "_" fields first, where they say more than
// HAR's, then HAR 1.2's fields, so a HAR from a browser or another tool replays too.

#include "record/har_read.h"

#include "record/json_fields.h"

namespace tarn::record::detail {

namespace {

// A missing or null "headers" is an empty list, not an error, and so is a missing name or value,
// which stringField turns into "". Order and duplicates are kept as they stand in the array.
Result<HeaderLines> harHeaders(const boost::json::object& o, bool request) {
  HeaderLines lines;
  const auto* v = o.if_contains("headers");
  if (!v || v->is_null())
    return lines;
  if (!v->is_array())
    return Error{"\"headers\" is not an array"};
  for (const auto& h : v->get_array()) {
    const auto* ho = h.if_object();
    if (!ho)
      return Error{"a header is not an object"};
    auto name = stringField(*ho, "name");
    auto value = stringField(*ho, "value");
    if (!name)
      return name.error();
    if (!value)
      return value.error();
    // HTTP/2 pseudo-headers (":authority") are the request line, not headers.
    if (request && !name->empty() && (*name)[0] == ':')
      continue;
    lines.emplace_back(std::move(*name), std::move(*value));
  }
  return lines;
}

/// `_key` (or `_keyBase64`) when present.
Result<std::optional<std::string>> exactExtra(const boost::json::object& o, std::string key) {
  // The base64 form is looked at first and wins when both keys are present. A value that is not a
  // string counts as absent here, so it falls through instead of failing the entry.
  if (const auto* b = o.if_contains("_" + key + "Base64"); b && b->is_string()) {
    auto d = base64::decodeLenient(std::string_view(b->get_string()));
    if (!d.ok)
      return Error{"\"_" + key + "Base64\": " + d.error};
    return std::optional<std::string>(std::move(d.bytes));
  }
  if (const auto* t = o.if_contains("_" + key); t && t->is_string())
    return std::optional<std::string>(std::string(t->get_string()));
  return std::optional<std::string>();
}

struct UrlParts {
  std::string origin; // scheme://authority
  std::string path;
  std::string query;
};

UrlParts splitUrl(std::string_view url) {
  UrlParts p;
  if (const auto hash = url.find('#'); hash != std::string_view::npos)
    url = url.substr(0, hash);
  // Without "://" the path starts at 0 and the origin stays empty, so "/a?x=1" still gives path
  // "/a" and query "x=1".
  std::size_t pathStart = 0;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    pathStart = url.find('/', scheme + 3);
    if (pathStart == std::string_view::npos)
      pathStart = std::min(url.find('?', scheme + 3), url.size());
    p.origin = std::string(url.substr(0, pathStart));
  }
  std::string_view rest = url.substr(pathStart);
  const auto q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos)
    p.query = std::string(rest.substr(q + 1));
  if (p.path.empty())
    p.path = "/";
  return p;
}

Result<Exchange> harEntry(const boost::json::object& e, std::size_t index) {
  Exchange ex;
  auto req = objectField(e, "request");
  if (!req)
    return req.error();
  if (!*req)
    return Error{"no \"request\""};
  const boost::json::object& rq = **req;
  auto method = stringField(rq, "method");
  auto url = stringField(rq, "url");
  if (!method)
    return method.error();
  if (!url)
    return url.error();
  if (method->empty())
    return Error{"the request has no method"};
  ex.method = std::move(*method);
  // The URL's parts are starting values: the entry's own "_path", "_query" and "_target" replace
  // them further down, so those steps have to come later.
  UrlParts parts = splitUrl(*url);
  ex.target = parts.origin;
  ex.path = std::move(parts.path);
  ex.query = std::move(parts.query);
  // These keys sit on the entry, not inside "request". A present but empty string counts too:
  // "_query" of "" clears a query taken from the URL.
  for (auto [key, field] : {std::pair{"path", &ex.path}, {"query", &ex.query}}) {
    auto exact = exactExtra(e, key);
    if (!exact)
      return exact.error();
    if (*exact)
      *field = std::move(**exact);
  }
  // The headers are checked before the flag below is read, so a malformed list fails the entry
  // even when the flag would discard it.
  auto reqHeaders = harHeaders(rq, true);
  if (!reqHeaders)
    return reqHeaders.error();
  // Only a literal true leaves requestHeaders at nullopt. Otherwise it is set, if need be to an
  // empty list, so a foreign HAR without headers reads as "none in the list" and not as "the relay
  // sent none".
  const auto* none = e.if_contains("_noRequestHeaders");
  if (!(none && none->is_bool() && none->get_bool()))
    ex.requestHeaders = std::move(*reqHeaders);
  auto post = objectField(rq, "postData");
  if (!post)
    return post.error();
  if (*post) {
    auto text = stringField(**post, "text");
    auto enc = stringField(**post, "encoding");
    if (!text)
      return text.error();
    if (!enc)
      return enc.error();
    auto body = bodyFrom(std::move(*text), *enc, "postData");
    if (!body)
      return body.error();
    ex.requestBody = std::move(*body);
  }

  auto res = objectField(e, "response");
  if (!res)
    return res.error();
  // An entry without a response is accepted and keeps the defaults: status 0, no headers, an empty
  // body.
  if (*res) {
    const boost::json::object& rs = **res;
    auto status = intField(rs, "status");
    if (!status)
      return status.error();
    ex.status = *status;
    auto resHeaders = harHeaders(rs, false);
    if (!resHeaders)
      return resHeaders.error();
    ex.responseHeaders = std::move(*resHeaders);
    auto content = objectField(rs, "content");
    if (!content)
      return content.error();
    if (*content) {
      // The exact bytes win over "text", which harEntry in har_write.cpp fills with the decoded
      // body of a compressed answer. Taking that text would leave a Content-Encoding header beside
      // a body that is no longer encoded. When they are present, "text" and "encoding" are not
      // looked at.
      auto raw = exactExtra(**content, "raw");
      if (!raw)
        return raw.error();
      if (*raw) {
        ex.responseBody = Bytes(std::move(**raw));
      } else {
        auto text = stringField(**content, "text");
        auto enc = stringField(**content, "encoding");
        if (!text)
          return text.error();
        if (!enc)
          return enc.error();
        auto body = bodyFrom(std::move(*text), *enc, "content");
        if (!body)
          return body.error();
        ex.responseBody = std::move(*body);
      }
    }
  }

  auto time = stringField(e, "startedDateTime");
  if (!time)
    return time.error();
  ex.time = std::move(*time);
  auto latency = intField(e, "time");
  if (!latency)
    return latency.error();
  // A negative time becomes 0, so -1 is read as 0.
  ex.latencyMs = *latency < 0 ? 0 : *latency;
  // A missing key leaves its field "", which matches the writer leaving out empty ones. A key of
  // another type fails the whole entry.
  for (auto [key, field] : {std::pair{"_id", &ex.id},
                            {"_sessionId", &ex.sessionId},
                            {"_mode", &ex.mode},
                            {"_sessionName", &ex.sessionName},
                            {"_route", &ex.route},
                            {"_signature", &ex.signature},
                            {"_sourceId", &ex.sourceId},
                            {"_signatureStatus", &ex.signatureStatus},
                            {"_replayOf", &ex.replayOf},
                            {"_error", &ex.error}}) {
    auto s = stringField(e, key);
    if (!s)
      return s.error();
    *field = std::move(*s);
  }
  auto target = stringField(e, "_target");
  if (!target)
    return target.error();
  // An empty or missing "_target" keeps the origin of the URL. The two can differ, since the
  // writer may build the URL on another base.
  if (!target->empty())
    ex.target = std::move(*target);
  // The number is the one harExchanges puts in its errors: index 0 is "har-1" and "entry 1".
  if (ex.id.empty())
    ex.id = "har-" + std::to_string(index + 1);
  if (const auto* t = e.if_contains("_responseTruncated"); t && t->is_bool())
    ex.truncated = t->get_bool();
  return ex;
}

} // namespace

// All or nothing: the first bad entry fails the whole document, and the error carries its number
// counted from 1. This differs from a recording, where the reader skips a bad line with a warning.
Result<std::vector<Exchange>> harExchanges(const boost::json::object& doc,
                                           const ReadLimits& limits) {
  auto log = objectField(doc, "log");
  if (!log)
    return log.error();
  if (!*log)
    return Error{"no \"log\""};
  const auto* entries = (*log)->if_contains("entries");
  if (!entries || !entries->is_array())
    return Error{"\"log\" has no \"entries\" array"};
  const auto& list = entries->get_array();
  // Checked before reserve(), so the limit also bounds that allocation. A list of exactly
  // limits.exchanges entries passes.
  if (list.size() > limits.exchanges)
    return Error{"more than " + std::to_string(limits.exchanges) + " entries"};
  std::vector<Exchange> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto* e = list[i].if_object();
    if (!e)
      return Error{"entry " + std::to_string(i + 1) + ": not an object"};
    auto ex = harEntry(*e, i);
    if (!ex)
      return Error{"entry " + std::to_string(i + 1) + ": " + ex.error().text};
    out.push_back(std::move(*ex));
  }
  return out;
}

} // namespace tarn::record::detail
