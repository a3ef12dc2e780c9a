#pragma once
// What a session that opens itself again when it is lost (--reconnect) prints and shows.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/session.h"
#include "session/session.h"
#include "transport/transport.h"

namespace tarn::cli {

using BackoffSettings = session::BackoffSettings;
using Backoff = session::Backoff;

/// "[tarn] Reconnecting in %ds (attempt %d)…\n", the delay in whole seconds (at least 1).
std::string reconnectingLine(std::chrono::milliseconds delay, int attempt);

/// The banner's URL lines of those that differ from `before` (none in listen mode).
std::string changedURLLines(const transport::SessionInfo& before,
                            const transport::SessionInfo& now);

/// The outcome of a request whose transport was lost before its answer was ready.
inline constexpr std::string_view kUndelivered = "answer not delivered: session lost";

/// A request log line (requestLogLine) whose outcome reads kUndelivered instead of the
/// status: the transport that brought the request was lost meanwhile.
std::string undeliveredLogLine(const std::string& requestLogLine);

/// The inspector's "session" messages, each with the "text" its page shows:
/// {"state":"connected","transport":T,"publicUrl":U,"text":"connected over T"},
/// {"state":"reconnecting","inSeconds":N,"attempt":K,"text":"reconnecting in N s, attempt K"},
/// {"state":"stopped","text":"stopped"}.
std::string connectedState(const transport::SessionInfo& info);
std::string reconnectingState(std::chrono::milliseconds delay, int attempt);
std::string stoppedState();

} // namespace tarn::cli
