#pragma once
// The texts a session prints and the inspector events it records; pure functions so
// they can be checked without a relay.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/exchange.h"
#include "transport/transport.h"

namespace tarn::cli {

/// How many ports after the inspector's own are tried when it is taken.
inline constexpr int kInspectorPortFallback = 10;

/// The banner printed once the relay has registered the session, the relay's values with
/// their control characters escaped. `inspectorBound` is the port the inspector listens on
/// (0 when none of its ports could be bound; -1: the requested port itself). `recording` is
/// the file the session is recorded to ("" for none). `relay` is the relay's host and port
/// the session went to (no line when empty). `inspectorUrl`, when given, is where the
/// inspector is served (inspector::Server::url); else http://localhost and the port.
/// `routeLines` (one per route, as routes::describe gives them) replace the Forwarding target.
std::string bannerText(const transport::SessionInfo& info, const std::string& localTarget,
                       std::int64_t inspectorPort, bool certificateUnchecked = false,
                       int inspectorBound = -1, const std::string& recording = {},
                       const std::string& relay = {}, const std::string& inspectorUrl = {},
                       const std::vector<std::string>& routeLines = {});

/// The relay's host and port as the banner names it: the gRPC address over gRPC, the server
/// URL's host and port otherwise.
std::string relayHostText(const transport::SessionInfo& info, const std::string& serverURL,
                          const std::string& grpcAddress);

enum class LogKind { Relayed, Replay };

/// "  HH:MM:SS  METHOD PATH -> status (Nms, N raw bytes)\n" in local time, followed before
/// the line end by " [stripe: valid]" (the scheme and the short verdict) when the session
/// checks signatures, by " [route: NAME]" when a route took the request, by " [sent: ...]" when the
/// header options changed what the target got, and by " [no answer: <short reason>]" when the
/// forward failed (the status is tarn's own). A replay has " (replay)" after the status, a cut
/// answer ", truncated" at the very end. The method, path and header texts show their control
/// characters escaped, padded as shown. With `colour` the status carries the terminal colour of its
/// class.
std::string
requestLogLine(const IncomingRequest& req, const ForwardResult& result,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
               LogKind kind = LogKind::Relayed, bool colour = false);

/// "Host: h; added: a, b; rewritten: c; removed: d", the parts that apply.
std::string describeSent(const SentHeaders& sent);

/// Pads to `width` Unicode code points (an invalid UTF-8 byte counts as one); longer texts
/// are kept whole.
std::string padRight(std::string_view s, std::size_t width);

} // namespace tarn::cli
