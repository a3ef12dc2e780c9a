#pragma once
// A session that opens itself again when it is lost (--reconnect): the delays between
// attempts, the lines it prints, and the loop around the transport cascade.

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "cli/session.h"
#include "transport/transport.h"

namespace tarn::cli {

/// Delays between reconnect attempts: `initial` doubling up to `ceiling`, each within
/// ±`jitter` of its nominal value; the series starts over after a session that stayed up
/// for `resetAfter`.
struct BackoffSettings {
  std::chrono::milliseconds initial{1000};
  std::chrono::milliseconds ceiling{30000};
  double jitter = 0.2;
  std::chrono::milliseconds resetAfter{60000};
};

class Backoff {
public:
  using Settings = BackoffSettings;
  explicit Backoff(Settings s = {}, std::uint64_t seed = std::random_device{}());

  /// The delay before the next attempt.
  std::chrono::milliseconds next();
  /// A session ended after `uptime`: a long one starts the series over.
  void sessionEnded(std::chrono::steady_clock::duration uptime);

private:
  Settings s_;
  std::chrono::milliseconds nominal_;
  std::mt19937_64 rng_;
};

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

/// runSession with --reconnect: the exit status, 0 after an orderly close, 1 after a fatal
/// error or the last of --max-retries failed attempts.
int runReconnectingSession(sessionParams params);

} // namespace tarn::cli
