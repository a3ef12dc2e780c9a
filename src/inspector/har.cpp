// The kept events as a HAR 1.2 document, one entry at a time, written as the recordings'
// HAR is, so both keep the bytes the same way.

#include "inspector/state.h"
#include "record/record.h"

namespace tarn::inspector::detail {

namespace {

record::Exchange exchangeOf(const CapturedEvent& ev, const std::optional<Meta>& meta) {
  record::Exchange ex;
  ex.id = ev.ID;
  ex.time = ev.Timestamp;
  ex.method = ev.Method;
  ex.path = ev.Path;
  ex.query = ev.QueryString;
  ex.sourceId = ev.SourceID;
  ex.signatureStatus = ev.SignatureStatus;
  if (ev.RequestHeaders)
    ex.requestHeaders = record::splitHeaders(ev.RequestHeaders);
  ex.requestBody = ev.RequestBody;
  ex.status = ev.ResponseStatus;
  ex.responseHeaders = record::splitHeaders(ev.ResponseHeaders);
  ex.responseBody = ev.ResponseBody;
  ex.latencyMs = ev.LatencyMs;
  ex.error = ev.Error;
  ex.truncated = ev.ResponseTruncated;
  ex.replayOf = ev.ReplayOf;
  if (meta) {
    if (auto it = meta->find("localTarget"); it != meta->end())
      ex.target = it->second;
    if (auto it = meta->find("sessionId"); it != meta->end())
      ex.sessionId = it->second;
  }
  return ex;
}

} // namespace

std::string harHead(const std::string& version) {
  return record::harHead(version);
}

std::string_view harTail() {
  return record::harTail();
}

std::string harEntry(const CapturedEvent& ev, const std::optional<Meta>& meta) {
  return record::harEntry(exchangeOf(ev, meta));
}

} // namespace tarn::inspector::detail
