#include "inspector/inspector.h"

namespace tarn::inspector {

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  return rfc3339Utc(t);
}

CapturedEvent makeEvent(const IncomingRequest& req, const ForwardResult& res,
                        std::chrono::system_clock::time_point now) {
  CapturedEvent ev;
  ev.ID = req.RequestID;
  ev.Timestamp = formatTimestamp(now);
  ev.Method = req.Method;
  ev.Path = req.Path;
  ev.QueryString = req.QueryString;
  ev.SignatureStatus = req.SignatureStatus;
  ev.SourceID = req.SourceID;
  ev.RequestHeaders = req.Headers;
  ev.RequestBody = req.RawBody;
  ev.RequestBytes = static_cast<std::int64_t>(req.RawBody.size());
  ev.ResponseStatus = res.StatusCode;
  ev.ResponseHeaders = res.Headers;
  ev.ResponseBody = res.RawBody;
  ev.LatencyMs = res.LatencyMs;
  ev.Error = res.Error;
  ev.ResponseTruncated = res.Truncated;
  ev.Sent = res.Sent;
  ev.Signature = req.Signature;
  ev.Route = res.Route;
  return ev;
}

namespace {
// An absent map is written as null, while one that is present but empty still goes through
// stringMap, so the two cases stay distinct.
void headers(json::Writer& w, const std::optional<HeaderMap>& h) {
  if (h)
    w.stringMap(*h);
  else
    w.null();
}

void names(json::Writer& w, const char* key, const std::vector<std::string>& list) {
  w.key(key).beginArray();
  for (const auto& n : list)
    w.string(n);
  w.endArray();
}
} // namespace

std::string encodeEvent(const CapturedEvent& ev) {
  json::Writer w;
  w.reserve(ev.RequestBody.size() + ev.ResponseBody.size() + 512);
  w.beginObject();
  w.key("id").string(ev.ID);
  w.key("timestamp").string(ev.Timestamp);
  w.key("method").string(ev.Method);
  w.key("path").string(ev.Path);
  w.key("queryString").string(ev.QueryString);
  if (!ev.SignatureStatus.empty())
    w.key("signatureStatus").string(ev.SignatureStatus);
  if (!ev.SourceID.empty())
    w.key("sourceId").string(ev.SourceID);
  w.key("requestHeaders");
  headers(w, ev.RequestHeaders);
  w.key("requestBody").string(ev.RequestBody.view());
  w.key("requestBytes").integer(ev.RequestBytes);
  w.key("responseStatus").integer(ev.ResponseStatus);
  w.key("responseHeaders");
  headers(w, ev.ResponseHeaders);
  w.key("responseBody").string(ev.ResponseBody.view());
  w.key("latencyMs").integer(ev.LatencyMs);
  if (!ev.Error.empty())
    w.key("error").string(ev.Error);
  if (ev.ResponseTruncated)
    w.key("responseTruncated").boolean(true);
  if (!ev.ReplayOf.empty())
    w.key("replayOf").string(ev.ReplayOf);
  if (!ev.ReceivedAt.empty())
    w.key("receivedAt").string(ev.ReceivedAt);
  if (ev.Signature) {
    w.key("signatureCheck");
    writeSignatureCheck(w, *ev.Signature);
  }
  if (ev.Sent) {
    w.key("sentHeaders").stringMap(ev.Sent->Headers);
    w.key("headerEdits").beginObject();
    names(w, "added", ev.Sent->Added);
    names(w, "rewritten", ev.Sent->Rewritten);
    names(w, "removed", ev.Sent->Removed);
    w.endObject();
  }
  if (!ev.Route.empty())
    w.key("route").string(ev.Route);
  if (!ev.Session.empty())
    w.key("session").string(ev.Session);
  w.endObject();
  return w.take();
}

} // namespace tarn::inspector
