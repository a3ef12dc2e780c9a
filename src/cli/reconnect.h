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

/// A delay as the attempt lines show it: tenths of a second below 10 s ("0.5s", "2s",
/// "2.4s"), whole seconds above ("15s").
std::string delayText(std::chrono::milliseconds delay);

/// "[tarn] Reconnecting in 0.5s (attempt 1)…\n": the first attempt after a loss.
std::string reconnectingLine(std::chrono::milliseconds delay, int attempt);

/// "[tarn] Attempt 1 failed (connection refused); reconnecting in 1s (attempt 2)…\n": one
/// line per failed attempt, `failure` being the cascade's error (shortened here).
std::string retryLine(const std::string& failure, std::chrono::milliseconds delay, int attempt);

/// The cascade's error one transport per line, "[tarn]   - grpc: …\n", for the first failed
/// attempt after a loss (or every one with --verbose).
std::string rawReasonLines(const std::string& failure);

/// The banner's URL lines of those that differ from `before` (none in listen mode).
std::string changedUrlLines(const transport::SessionInfo& before,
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
