// Between an exchange as recorded and the vocabulary of the forward path.

#include "record/record.h"

namespace tarn::record {

Exchange fromForward(const IncomingRequest& req, const ForwardResult& res, const Origin& origin,
                     std::chrono::system_clock::time_point now) {
  Exchange ex;
  ex.id = req.RequestID;
  ex.time = rfc3339Utc(now);
  ex.sessionId = origin.sessionId;
  ex.sessionName = origin.name;
  ex.route = res.Route;
  if (req.Signature)
    ex.signature = signatureCheckShort(*req.Signature);
  ex.mode = origin.mode;
  ex.target = origin.target;
  ex.sourceId = req.SourceID;
  ex.signatureStatus = req.SignatureStatus;
  ex.method = req.Method;
  ex.path = req.Path;
  ex.query = req.QueryString;
  if (req.Headers)
    ex.requestHeaders = splitHeaders(req.Headers);
  ex.requestBody = req.RawBody;
  ex.status = res.StatusCode;
  ex.responseHeaders = splitHeaders(res.Headers);
  ex.responseBody = res.RawBody;
  ex.latencyMs = res.LatencyMs;
  ex.error = res.Error;
  ex.truncated = res.Truncated;
  if (res.Sent) {
    for (const auto* list : {&res.Sent->Added, &res.Sent->Rewritten, &res.Sent->Removed})
      ex.edited.insert(ex.edited.end(), list->begin(), list->end());
    if (res.Sent->HostChosen)
      ex.edited.push_back("host");
  }
  return ex;
}

HeaderMap joinHeaders(const HeaderLines& lines) {
  HeaderMap m;
  for (const auto& [name, value] : lines) {
    auto [it, fresh] = m.emplace(name, value);
    if (!fresh)
      it->second += ", " + value;
  }
  return m;
}

HeaderLines splitHeaders(const std::optional<HeaderMap>& map) {
  HeaderLines lines;
  if (map)
    lines.assign(map->begin(), map->end());
  return lines;
}

std::string headerValue(const HeaderLines& lines, std::string_view name) {
  for (const auto& [k, v] : lines)
    if (equalsIgnoreCase(k, name))
      return v;
  return {};
}

IncomingRequest toRequest(const Exchange& ex) {
  IncomingRequest req;
  req.RequestID = ex.id;
  req.Method = ex.method;
  req.Path = ex.path;
  req.QueryString = ex.query;
  if (ex.requestHeaders)
    req.Headers = joinHeaders(*ex.requestHeaders);
  req.RawBody = ex.requestBody;
  req.SourceID = ex.sourceId;
  req.SignatureStatus = ex.signatureStatus;
  return req;
}

ForwardResult toResult(const Exchange& ex) {
  ForwardResult res;
  res.RequestID = ex.id;
  res.StatusCode = ex.status;
  res.Headers = joinHeaders(ex.responseHeaders);
  res.RawBody = ex.responseBody;
  res.LatencyMs = ex.latencyMs;
  res.Error = ex.error;
  res.Truncated = ex.truncated;
  return res;
}

} // namespace tarn::record
