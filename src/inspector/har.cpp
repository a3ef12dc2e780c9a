// The kept events as a HAR 1.2 document, one entry at a time.

#include <boost/beast/http/status.hpp>

#include "inspector/state.h"

namespace tarn::inspector::detail {

namespace {

// Only the stored key is lowered, so `name` must be passed in lower case or nothing matches. A
// missing map or header gives an empty string, which harEntry writes as it is.
std::string headerValue(const std::optional<HeaderMap>& h, std::string_view name) {
  if (!h)
    return {};
  for (const auto& [k, v] : *h)
    if (asciiLower(k) == name)
      return v;
  return {};
}

// Absent headers give an empty array here, not the null that EncodeEvent writes.
void headerList(json::Writer& w, const std::optional<HeaderMap>& h) {
  w.beginArray();
  if (h)
    for (const auto& [k, v] : *h)
      w.beginObject().key("name").string(k).key("value").string(v).endObject();
  w.endArray();
}

// Plus signs become spaces before percent decoding, so an encoded plus survives: "a+b%2Bc" gives
// "a b+c". In the other order it would turn into a space too.
std::string formDecode(std::string_view s) {
  std::string plus(s);
  for (char& c : plus)
    if (c == '+')
      c = ' ';
  return percentDecode(plus);
}

// Splits at each '&' and then at the first '=' only: "a=1=2&&b" gives a with "1=2", skips the
// empty pair, and gives b with an empty value.
void queryList(json::Writer& w, std::string_view query) {
  w.beginArray();
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Advances before the empty-pair check below; otherwise its `continue` would see the same text
    // forever. Without another '&' the rest becomes empty and the loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty())
      continue;
    const std::size_t eq = pair.find('=');
    w.beginObject().key("name").string(formDecode(pair.substr(0, eq)));
    w.key("value").string(eq == std::string_view::npos ? "" : formDecode(pair.substr(eq + 1)));
    w.endObject();
  }
  w.endArray();
}

// Text counts as valid when the repair leaves it unchanged.
bool validUtf8(std::string_view s) {
  return json::repairUTF8(s) == s;
}

/// "text" as is when the bytes are UTF-8, otherwise base64 with "encoding".
void bodyText(json::Writer& w, const Bytes& body) {
  if (validUtf8(body.view())) {
    w.key("text").string(body.view());
  } else {
    w.key("text").string(base64::encode(body.view()));
    w.key("encoding").string("base64");
  }
}

} // namespace

// Leaves the entries array open for harTail to close. harEntry writes no comma, so the caller has
// to put one between entries.
std::string harHead(const std::string& version) {
  json::Writer w;
  w.beginObject().key("name").string("tarn").key("version").string(version).endObject();
  return "{\"log\":{\"version\":\"1.2\",\"creator\":" + w.take() + ",\"entries\":[";
}

std::string_view harTail() {
  return "]}}\n";
}

std::string harEntry(const CapturedEvent& ev, const std::optional<Meta>& meta) {
  std::string base = "http://localhost";
  if (meta)
    if (auto it = meta->find("localTarget"); it != meta->end() && !it->second.empty())
      base = it->second;
  std::string url = base + ev.Path;
  if (!ev.QueryString.empty())
    url += "?" + ev.QueryString;

  json::Writer w;
  // Bodies count double to leave room for escapes or for base64, which needs four characters for
  // three bytes.
  w.reserve(ev.RequestBody.size() * 2 + ev.ResponseBody.size() * 2 + 1024);
  w.beginObject();
  w.key("startedDateTime").string(ev.Timestamp);
  w.key("time").integer(ev.LatencyMs);

  w.key("request").beginObject();
  w.key("method").string(ev.Method);
  w.key("url").string(url);
  w.key("httpVersion").string("HTTP/1.1");
  w.key("cookies").beginArray().endArray();
  w.key("headers");
  headerList(w, ev.RequestHeaders);
  w.key("queryString");
  queryList(w, ev.QueryString);
  if (!ev.RequestBody.empty()) {
    w.key("postData").beginObject();
    w.key("mimeType").string(headerValue(ev.RequestHeaders, "content-type"));
    bodyText(w, ev.RequestBody);
    w.endObject();
  }
  // HAR uses -1 for a size that is not known; the event holds parsed headers, not their original
  // bytes.
  w.key("headersSize").integer(-1);
  w.key("bodySize").integer(static_cast<std::int64_t>(ev.RequestBody.size()));
  w.endObject();

  w.key("response").beginObject();
  w.key("status").integer(ev.ResponseStatus);
  // A code Beast does not know, such as the default 0, maps to status::unknown instead of failing.
  const auto reason = boost::beast::http::obsolete_reason(
      boost::beast::http::int_to_status(static_cast<unsigned>(ev.ResponseStatus)));
  w.key("statusText").string(std::string_view(reason.data(), reason.size()));
  w.key("httpVersion").string("HTTP/1.1");
  w.key("cookies").beginArray().endArray();
  w.key("headers");
  headerList(w, ev.ResponseHeaders);
  w.key("content").beginObject();
  w.key("size").integer(static_cast<std::int64_t>(ev.ResponseBody.size()));
  w.key("mimeType").string(headerValue(ev.ResponseHeaders, "content-type"));
  bodyText(w, ev.ResponseBody);
  w.endObject();
  w.key("redirectURL").string(headerValue(ev.ResponseHeaders, "location"));
  w.key("headersSize").integer(-1);
  w.key("bodySize").integer(static_cast<std::int64_t>(ev.ResponseBody.size()));
  w.endObject();

  w.key("cache").beginObject().endObject();
  w.key("timings").beginObject();
  // Only the total latency is measured, so all of it goes to "wait" and the three phases still add
  // up to "time".
  w.key("send").integer(0).key("wait").integer(ev.LatencyMs).key("receive").integer(0);
  w.endObject();
  // HAR reserves names with a leading underscore for custom fields, so other readers can ignore
  // these.
  w.key("_id").string(ev.ID);
  if (!ev.ReplayOf.empty())
    w.key("_replayOf").string(ev.ReplayOf);
  if (ev.ResponseTruncated)
    w.key("_responseTruncated").boolean(true);
  if (!ev.Error.empty())
    w.key("_error").string(ev.Error);
  w.endObject();
  return w.take();
}

} // namespace tarn::inspector::detail
