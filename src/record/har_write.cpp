// Exchanges as HAR 1.2 entries that keep the bytes: binary bodies in base64, header lines in
// order, a compressed answer both decoded ("content") and exact ("_rawBase64").

#include <boost/beast/http/status.hpp>

#include "record/json_fields.h"
#include "record/record.h"

namespace tarn::record {

namespace {

using detail::isUtf8;

void headerList(json::Writer& w, const HeaderLines& lines) {
  w.beginArray();
  for (const auto& [k, v] : lines)
    w.beginObject().key("name").string(k).key("value").string(v).endObject();
  w.endArray();
}

// "+" has to become a space before the percent decoding: "a+b%2Bc" gives "a b+c", while the other
// order would turn the escaped plus into a space as well.
std::string formDecode(std::string_view s) {
  std::string plus(s);
  for (char& c : plus)
    if (c == '+')
      c = ' ';
  return percentDecode(plus);
}

// "a=1&&b&c=x=y" gives a with "1", b with "" and c with "x=y": empty pairs are skipped, a name
// without "=" gets an empty value, and only the first "=" splits.
void queryList(json::Writer& w, std::string_view query) {
  w.beginArray();
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The test for npos ends the loop: npos + 1 wraps to 0, and substr(0) would give the same
    // query again without end.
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

/// "text" as is when the bytes are UTF-8 (a viewer shows it), otherwise base64 with
/// "encoding".
void bodyText(json::Writer& w, std::string_view body) {
  if (isUtf8(body)) {
    w.key("text").string(body);
  } else {
    w.key("text").base64String(body);
    w.key("encoding").string("base64");
  }
}

/// A text HAR cannot carry exactly as JSON text goes in "_<key>Base64" beside its readable form.
void exactExtra(json::Writer& w, std::string_view key, std::string_view value) {
  // One of the two keys is written even for an empty value, so the reader finds the exact text and
  // does not fall back on the URL.
  if (isUtf8(value))
    w.key("_" + std::string(key)).string(value);
  else
    w.key("_" + std::string(key) + "Base64").base64String(value);
}

} // namespace

// Leaves the document, "log" and "entries" open. The caller adds entries with commas between them,
// then harTail(), whose "]}}" closes the three in turn. Only the creator goes through the writer,
// since the version is the one part that may need escaping.
std::string harHead(const std::string& creatorVersion) {
  json::Writer w;
  w.beginObject().key("name").string("tarn").key("version").string(creatorVersion).endObject();
  return "{\"log\":{\"version\":\"1.2\",\"creator\":" + w.take() + ",\"entries\":[";
}

std::string_view harTail() {
  return "]}}\n";
}

std::string harEntry(const Exchange& ex, std::string_view baseUrl) {
  // The base is `baseUrl`, then the exchange's target, then a placeholder, so the entry has an
  // absolute URL even when neither is known.
  std::string url(baseUrl.empty() ? std::string_view(ex.target) : baseUrl);
  if (url.empty())
    url = "http://localhost";
  url = std::string(trimTrailingSlashes(url));
  if (ex.path.empty() || ex.path[0] != '/')
    url += "/";
  url += ex.path;
  if (!ex.query.empty())
    url += "?" + ex.query;

  json::Writer w;
  // An estimate. The response weighs more because a compressed one goes out twice, as decoded text
  // and as raw base64.
  w.reserve(ex.requestBody.size() * 2 + ex.responseBody.size() * 3 + 1024);
  w.beginObject();
  // HAR requires a date; an exchange without one (hand-written) gets the epoch.
  w.key("startedDateTime").string(ex.time.empty() ? "1970-01-01T00:00:00Z" : ex.time);
  w.key("time").integer(ex.latencyMs);

  w.key("request").beginObject();
  w.key("method").string(ex.method);
  w.key("url").string(url);
  w.key("httpVersion").string("HTTP/1.1");
  w.key("cookies").beginArray().endArray();
  w.key("headers");
  // HAR has no way to say that headers were absent, so nullopt is written as an empty list and
  // "_noRequestHeaders" below keeps the difference.
  headerList(w, ex.requestHeaders ? *ex.requestHeaders : HeaderLines{});
  w.key("queryString");
  queryList(w, ex.query);
  // An empty body gets no "postData". The reader takes a missing one as an empty body, so nothing
  // is lost.
  if (!ex.requestBody.empty()) {
    w.key("postData").beginObject();
    w.key("mimeType")
        .string(ex.requestHeaders ? headerValue(*ex.requestHeaders, "content-type")
                                  : std::string());
    bodyText(w, ex.requestBody.view());
    w.endObject();
  }
  w.key("headersSize").integer(-1);
  w.key("bodySize").integer(static_cast<std::int64_t>(ex.requestBody.size()));
  w.endObject();

  w.key("response").beginObject();
  w.key("status").integer(ex.status);
  // int_to_status() maps a number it does not list, such as the 0 of an exchange without an
  // answer, to Beast's unknown status, so any recorded status gets some text.
  const auto reason = boost::beast::http::obsolete_reason(
      boost::beast::http::int_to_status(static_cast<unsigned>(ex.status)));
  w.key("statusText").string(std::string_view(reason.data(), reason.size()));
  w.key("httpVersion").string("HTTP/1.1");
  w.key("cookies").beginArray().endArray();
  w.key("headers");
  headerList(w, ex.responseHeaders);
  w.key("content").beginObject();
  const std::string coding = headerValue(ex.responseHeaders, "content-encoding");
  std::optional<std::string> decoded;
  // A body cut at a size limit is not a complete compressed stream, so no decoding is tried. It
  // then takes the same branch as an uncompressed body or one whose coding is not supported: the
  // bytes go out as received.
  if (!coding.empty() && !ex.truncated)
    decoded = decodeContent(coding, ex.responseBody.view());
  if (decoded) {
    w.key("size").integer(static_cast<std::int64_t>(decoded->size()));
    // Bytes saved on the wire: 1000 decoded from 300 received gives 700. Both sizes are cast
    // before the subtraction because a small body can grow when compressed, and the unsigned
    // difference would wrap instead of going negative.
    w.key("compression")
        .integer(static_cast<std::int64_t>(decoded->size()) -
                 static_cast<std::int64_t>(ex.responseBody.size()));
    w.key("mimeType").string(headerValue(ex.responseHeaders, "content-type"));
    bodyText(w, *decoded);
    // The reader prefers this over "text", so the body it restores still matches the
    // Content-Encoding header kept above. The other branch needs no such key, since its text is
    // the body itself.
    w.key("_rawBase64").base64String(ex.responseBody.view());
  } else {
    w.key("size").integer(static_cast<std::int64_t>(ex.responseBody.size()));
    w.key("mimeType").string(headerValue(ex.responseHeaders, "content-type"));
    bodyText(w, ex.responseBody.view());
  }
  w.endObject();
  w.key("redirectURL").string(headerValue(ex.responseHeaders, "location"));
  w.key("headersSize").integer(-1);
  // The size as received, while "size" in "content" is that of the decoded body when there is one.
  w.key("bodySize").integer(static_cast<std::int64_t>(ex.responseBody.size()));
  w.endObject();

  w.key("cache").beginObject().endObject();
  w.key("timings").beginObject();
  // The whole latency counts as waiting, so the three parts add up to "time".
  w.key("send").integer(0).key("wait").integer(ex.latencyMs).key("receive").integer(0);
  w.endObject();
  w.key("_id").string(ex.id);
  // The path and query exactly, which the URL may have lost (bytes that are not UTF-8).
  exactExtra(w, "path", ex.path);
  exactExtra(w, "query", ex.query);
  if (!ex.requestHeaders)
    w.key("_noRequestHeaders").boolean(true);
  // From here on empty fields are left out. The reader turns a missing string into "" and a
  // missing flag into false, so they come back the same.
  if (!ex.sessionId.empty())
    w.key("_sessionId").string(ex.sessionId);
  if (!ex.mode.empty())
    w.key("_mode").string(ex.mode);
  // Kept apart from the URL, which may have been built on `baseUrl` or on the placeholder.
  if (!ex.target.empty())
    w.key("_target").string(ex.target);
  if (!ex.sessionName.empty())
    w.key("_sessionName").string(ex.sessionName);
  if (!ex.route.empty())
    w.key("_route").string(ex.route);
  if (!ex.signature.empty())
    w.key("_signature").string(ex.signature);
  if (!ex.sourceId.empty())
    w.key("_sourceId").string(ex.sourceId);
  if (!ex.signatureStatus.empty())
    w.key("_signatureStatus").string(ex.signatureStatus);
  if (!ex.replayOf.empty())
    w.key("_replayOf").string(ex.replayOf);
  if (ex.truncated)
    w.key("_responseTruncated").boolean(true);
  if (!ex.error.empty())
    w.key("_error").string(ex.error);
  w.endObject();
  return w.take();
}

// Builds the whole text in memory, each entry on its own target because no base is passed. No
// exchanges gives a valid document with an empty "entries".
std::string harDocument(const std::vector<Exchange>& exchanges, const std::string& creatorVersion) {
  std::string out = harHead(creatorVersion);
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    if (i)
      out.push_back(',');
    out += harEntry(exchanges[i]);
  }
  out += harTail();
  return out;
}

} // namespace tarn::record
