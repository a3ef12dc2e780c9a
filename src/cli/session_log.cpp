#include "cli/session_log.h"

#include "base/base.h"
#include "cli/build_info.h"
#include "cli/output.h"
#include "cli/reconnect.h"
#include "cli/session_format.h"
#include "inspector/inspector.h"

namespace tarn::cli {
namespace {

using Clock = std::chrono::system_clock;

// Starts with a line break so that the message gets a row of its own even when the cursor stands
// mid-line, as after an echoed ^C.
constexpr std::string_view kDisconnected = "\n[tarn] Tunnel disconnected: ";
constexpr std::string_view kClosed = "\n[tarn] Tunnel closed. Local inspector memory purged.\n";

json::Writer& event(json::Writer& w, std::string_view type, Clock::time_point now) {
  w.beginObject();
  w.key("type").string(type);
  w.key("time").string(inspector::formatTimestamp(now));
  return w;
}

std::string line(json::Writer& w) {
  w.endObject();
  return w.take() + "\n";
}

} // namespace

// The match is exact, so "JSON" gives nullopt; SessionShared then falls back to text.
std::optional<LogFormat> parseLogFormat(std::string_view word) {
  if (word == "text")
    return LogFormat::Text;
  if (word == "json")
    return LogFormat::Json;
  return std::nullopt;
}

bool colourWanted(LogFormat format, bool stdoutIsTerminal, const char* noColor, const char* term) {
  if (format != LogFormat::Text || !stdoutIsTerminal)
    return false;
  if (noColor && *noColor) // set to anything but empty: no colour
    return false;
  // An unset TERM does not forbid colour.
  return !(term && std::string_view(term) == "dumb");
}

std::string colourStatus(std::int64_t status) {
  const char* sgr = status >= 200 && status < 300   ? "32"
                    : status >= 300 && status < 400 ? "36"
                    : status >= 400 && status < 500 ? "33"
                    : status >= 500 && status < 600 ? "31"
                                                    : nullptr;
  std::string digits = std::to_string(status);
  // Codes outside 200-599, such as 0, have to return here, as a std::string cannot be built from
  // null.
  if (!sgr)
    return digits;
  // 404 becomes ESC[33m404ESC[0m; without the reset the rest of the line would stay yellow.
  return "\x1b[" + std::string(sgr) + "m" + digits + "\x1b[0m";
}

std::string sessionEventJson(const transport::SessionInfo& info, const std::string& localTarget,
                             std::int64_t inspectorPort, Clock::time_point now,
                             bool certificateUnchecked, const std::string& inspectorUrl) {
  json::Writer w;
  event(w, "session", now);
  w.key("version").string(kVersion);
  w.key("sessionId").string(info.SessionID);
  w.key("mode").string(info.Mode);
  w.key("subdomain").string(info.Subdomain);
  w.key("static").boolean(info.IsStatic);
  w.key("sourceId").string(info.SourceID);
  w.key("publicUrl").string(info.PublicURL);
  w.key("pathUrl").string(info.PathURL);
  w.key("transport").string(info.Transport);
  w.key("target").string(localTarget);
  w.key("insecure").boolean(certificateUnchecked);
  w.key("inspectorUrl")
      .string(inspectorPort <= 0     ? ""
              : inspectorUrl.empty() ? "http://localhost:" + std::to_string(inspectorPort)
                                     : inspectorUrl);
  return line(w);
}

std::string requestEventJson(const IncomingRequest& req, const ForwardResult& result,
                             Clock::time_point now, LogKind kind) {
  json::Writer w;
  event(w, "request", now);
  w.key("id").string(req.RequestID);
  w.key("method").string(req.Method);
  w.key("path").string(req.Path);
  w.key("query").string(req.QueryString);
  w.key("status").integer(result.StatusCode);
  w.key("latencyMs").integer(result.LatencyMs);
  w.key("requestBytes").integer(static_cast<std::int64_t>(req.RawBody.size()));
  w.key("replay").boolean(kind == LogKind::Replay);
  w.key("truncated").boolean(result.Truncated);
  if (!result.Error.empty())
    w.key("error").string(result.Error);
  if (req.Signature) {
    w.key("signature");
    writeSignatureCheck(w, *req.Signature);
  }
  if (!result.Route.empty())
    w.key("route").string(result.Route);
  return line(w);
}

std::string disconnectedEventJson(const std::string& reason, Clock::time_point now) {
  json::Writer w;
  event(w, "disconnected", now);
  w.key("reason").string(reason);
  return line(w);
}

std::string closedEventJson(Clock::time_point now) {
  json::Writer w;
  event(w, "closed", now);
  return line(w);
}

void SessionLog::connected(const transport::SessionInfo& info, const std::string& localTarget,
                           std::int64_t inspectorPort, bool certificateUnchecked,
                           int inspectorBound, const std::string& recording,
                           const std::string& relay, const std::string& inspectorUrl) const {
  std::string banner = bannerText(info, localTarget, inspectorPort, certificateUnchecked,
                                  inspectorBound, recording, relay, inspectorUrl, routes_);
  if (!name_.empty()) // which of the sessions of `tarn up` this is
    banner.insert(1, "  [" + escapeControls(name_) + "]\n");
  if (format_ == LogFormat::Text) {
    out_.post(std::move(banner), LogWriter::Drop::Never);
    return;
  }
  toErr(std::move(banner)); // people still see where the webhooks go
  out_.post(
      sessionEventJson(info, localTarget,
                       inspectorPort <= 0 || inspectorBound < 0 ? inspectorPort : inspectorBound,
                       Clock::now(), certificateUnchecked, inspectorUrl),
      LogWriter::Drop::Never);
}

void SessionLog::request(const IncomingRequest& req, const ForwardResult& result,
                         LogKind kind) const {
  // Made on the writer's thread, as a relayed exchange's line is.
  out_.post([req, result, kind, now = Clock::now(), json = format_ == LogFormat::Json,
             colour = colour_, name = name_, width = nameWidth_] {
    std::string line = json ? requestEventJson(req, result, now, kind)
                            : requestLogLine(req, result, now, kind, colour);
    return name.empty() ? line : withSessionName(std::move(line), json, name, width);
  });
}

void SessionLog::request(const session::ExchangePtr& ex) const {
  out_.post([ex, now = Clock::now(), json = format_ == LogFormat::Json, colour = colour_,
             name = name_, width = nameWidth_] {
    std::string line;
    if (ex->delivered) {
      line = json ? requestEventJson(ex->request, ex->result, now)
                  : requestLogLine(ex->request, ex->result, now, LogKind::Relayed, colour);
    } else if (!json) {
      line = undeliveredLogLine(
          requestLogLine(ex->request, ex->result, now, LogKind::Relayed, colour));
    } else {
      ForwardResult lost = ex->result;
      lost.Error = std::string(kUndelivered);
      line = requestEventJson(ex->request, lost, now);
    }
    return name.empty() ? line : withSessionName(std::move(line), json, name, width);
  });
}

std::string namedTarnLines(const std::string& name, std::string text) {
  if (name.empty())
    return text;
  const std::string tag = "[tarn] ";
  const std::string shown = escapeControls(name) + ": ";
  for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
    if (at != 0 && text[at - 1] != '\n')
      continue;
    text.insert(at + tag.size(), shown);
    at += shown.size();
  }
  return text;
}

std::string withSessionName(std::string line, bool json, const std::string& name,
                            std::size_t width) {
  if (json) // the object's last key, before "}\n"
    return line.insert(line.size() - 2, ",\"session\":" + json::quoted(name));
  // "  HH:MM:SS  " then the name, padded so the sessions' lines stay in columns
  constexpr std::size_t kAfterClock = 12;
  return line.insert(std::min(kAfterClock, line.size()),
                     padRight(escapeControls(name), width) + "  ");
}

void SessionLog::toErr(std::string text, LogWriter::Drop drop) const {
  if (err_)
    err_->post(std::move(text), drop);
  else
    writeErr(text);
}

void SessionLog::disconnected(const std::string& reason, AfterLoss after) const {
  if (format_ == LogFormat::Json)
    out_.post(disconnectedEventJson(reason, Clock::now()), LogWriter::Drop::Never);
  if (after == AfterLoss::End)
    out_.close(std::chrono::milliseconds(500)); // the lines of requests already answered
  toErr(namedTarnLines(name_, std::string(kDisconnected) + escapeControls(reason) + "\n"));
  if (after == AfterLoss::End && err_)
    err_->close(std::chrono::milliseconds(500));
}

void SessionLog::closed() const {
  if (format_ == LogFormat::Text) {
    out_.post(namedTarnLines(name_, std::string(kClosed)), LogWriter::Drop::Never);
    return;
  }
  toErr(namedTarnLines(name_, std::string(kClosed)));
  out_.post(closedEventJson(Clock::now()), LogWriter::Drop::Never);
}

} // namespace tarn::cli
