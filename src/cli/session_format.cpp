#include "cli/session_format.h"

#include <cstdio>
#include <ctime>

#include "base/base.h"
#include "cli/build_info.h"
#include "cli/hints.h"
#include "cli/session_log.h"
#include "cli/short_reason.h"
#include "routes/routes.h"

namespace tarn::cli {
namespace {

// Appended piece by piece because U+2500 takes three bytes in UTF-8 and so cannot be a string's
// fill character.
std::string separator() {
  std::string s = "  ";
  for (int i = 0; i < 58; ++i)
    s += "\u2500";
  return s + "\n";
}

} // namespace

// Counts code points, as counting bytes would pad too little: a two-byte "é" is one point and gets
// five spaces for a width of 6. The comparison also keeps the unsigned subtraction from wrapping.
std::string padRight(std::string_view s, std::size_t width) {
  const std::size_t points = codePointCount(s);
  std::string out(s);
  if (points < width)
    out.append(width - points, ' ');
  return out;
}

std::string bannerText(const transport::SessionInfo& relayed, const std::string& localTarget,
                       std::int64_t inspectorPort, bool certificateUnchecked, int inspectorBound,
                       const std::string& recording, const std::string& relay,
                       const std::string& inspectorUrl,
                       const std::vector<std::string>& routeLines) {
  // Every value but the local target comes from the relay.
  transport::SessionInfo info = relayed;
  for (std::string* v : {&info.SessionID, &info.Subdomain, &info.PublicURL, &info.PathURL,
                         &info.Transport, &info.SourceID})
    *v = escapeControls(*v);
  std::string b = "\n";
  b += "  Tarn CLI v" + std::string(kVersion) + " \u2014 Connected (" + info.Transport + ")\n";
  b += separator();
  b += "  Session ID   : " + info.SessionID + "\n";
  if (info.Mode == "listen") {
    b += "  Source ID    : " + info.SourceID + "\n";
    // Where senders post, when the relay says: a listen session has no Public URL line.
    if (!info.PublicURL.empty())
      b += "  Webhook URL  : " + info.PublicURL + "\n";
  } else {
    b += "  Subdomain    : " + info.Subdomain + " (" + (info.IsStatic ? "static" : "ephemeral") +
         ")\n";
    b += "  Public URL   : " + info.PublicURL + "\n";
    b += "  Path URL     : " + info.PathURL + "\n";
  }
  if (!relay.empty()) // which relay: a mistyped --server must not go unnoticed
    b += "  Relay        : " + escapeControls(relay) + "\n";
  const std::string preserved = std::string(" (raw bytes preserved") +
                                (certificateUnchecked ? ", certificate not verified" : "") + ")\n";
  if (routeLines.empty()) {
    b += "  Forwarding   : -> " + localTarget + preserved;
  } else {
    b += "  Forwarding   : by route, the first that matches" + preserved;
    for (std::size_t i = 0; i < routeLines.size(); ++i)
      b += std::string(i == 0 ? "  Routes       : " : "                 ") +
           escapeControls(routeLines[i]) + "\n";
    b += "                 anything else -> 502 (" + std::string(routes::kNoRouteMatched) + ")\n";
  }
  if (!recording.empty())
    b += "  Recording    : " + escapeControls(recording) + " (every exchange appended)\n";
  if (inspectorBound < 0)
    inspectorBound = static_cast<int>(inspectorPort);
  if (inspectorPort > 0 && inspectorBound > 0)
    b += "  Inspector    : " +
         (inspectorUrl.empty() ? "http://localhost:" + std::to_string(inspectorBound)
                               : inspectorUrl) +
         " (RAM-only, purged on exit)\n";
  else if (inspectorPort > 0)
    b += "  Inspector    : unavailable (ports " + std::to_string(inspectorPort) + "-" +
         std::to_string(inspectorPort + kInspectorPortFallback) + " in use)\n";
  b += separator();
  b += "  Waiting for webhooks\u2026 Press Ctrl+C to close tunnel.\n";
  b += "\n";
  return b;
}

std::string relayHostText(const transport::SessionInfo& info, const std::string& serverURL,
                          const std::string& grpcAddress) {
  if (info.Transport == "grpc")
    return grpcAddress + " (gRPC)";
  return targetHostPort(serverURL);
}

std::string requestLogLine(const IncomingRequest& req, const ForwardResult& result,
                           std::chrono::system_clock::time_point now, LogKind kind, bool colour) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return "  " + std::string(clock) + "  " + padRight(escapeControls(req.Method), 6) + " " +
         padRight(escapeControls(req.Path), 32) + " -> " +
         (colour ? colourStatus(result.StatusCode) : std::to_string(result.StatusCode)) +
         (kind == LogKind::Replay ? " (replay)" : "") + " (" + std::to_string(result.LatencyMs) +
         "ms, " + std::to_string(req.RawBody.size()) + " raw bytes)" +
         (req.Signature ? " [" + escapeControls(req.Signature->scheme) + ": " +
                              signatureCheckShort(*req.Signature) + "]"
                        : "") +
         (result.Route.empty() ? "" : " [route: " + escapeControls(result.Route) + "]") +
         (result.Sent ? " [sent: " + escapeControls(describeSent(*result.Sent)) + "]" : "") +
         // tarn's own 502 must not read as the target's answer
         (result.Error.empty() ? "" : " [no answer: " + forwardShortReason(result.Error) + "]") +
         (result.Truncated ? ", truncated" : "") + "\n";
}

std::string describeSent(const SentHeaders& sent) {
  std::string out;
  auto part = [&](std::string_view label, const std::string& text) {
    if (text.empty())
      return;
    if (!out.empty())
      out += "; ";
    out.append(label);
    out += text;
  };
  // A list holding only "host" yields an empty text, for which `part` drops the label as well, so
  // no bare "rewritten: " is left behind.
  auto names = [](const std::vector<std::string>& list) {
    std::string s;
    for (const auto& n : list)
      if (n != "host") // shown with its value
        s += (s.empty() ? "" : ", ") + n;
    return s;
  };
  if (auto host = sent.Headers.find("host"); sent.HostChosen && host != sent.Headers.end())
    part("Host: ", host->second);
  part("added: ", names(sent.Added));
  part("rewritten: ", names(sent.Rewritten));
  part("removed: ", names(sent.Removed));
  return out;
}

} // namespace tarn::cli
