/*
 * Keeps a session going across lost connections: it connects once, waits for a loss or a
 * cancellation, and after a loss tries again with growing, jittered delays. A failure of the very
 * first connection is final; retries begin only once a session has been up. SessionShared outlives
 * the single transports, while each numbered attempt gets a DisconnectSlot of its own, so a late
 * report from the old transport cannot pass for a loss of the new one.
 */
#include "cli/reconnect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>

#include "base/base.h"
#include "cli/disconnect_slot.h"
#include "cli/hints.h"
#include "cli/log_writer.h"
#include "cli/output.h"
#include "cli/session_format.h"
#include "cli/session_log.h"
#include "cli/session_shared.h"
#include "cli/signal_watch.h"

namespace tarn::cli {

using std::chrono::milliseconds;

Backoff::Backoff(Settings s, std::uint64_t seed) : s_(s), nominal_(s.initial), rng_(seed) {}

// Spreads the current nominal delay, then doubles it for the following call. The ceiling bounds
// the nominal value, not the result: with the defaults the nominals run 1000, 2000, 4000, 8000,
// 16000, 30000 ms, and the last may come out anywhere from 24000 to 36000 ms.
milliseconds Backoff::next() {
  std::uniform_real_distribution<double> spread(1.0 - s_.jitter, 1.0 + s_.jitter);
  const auto delay = milliseconds(static_cast<milliseconds::rep>(
      std::llround(static_cast<double>(nominal_.count()) * spread(rng_))));
  nominal_ = std::min(nominal_ * 2, s_.ceiling);
  return delay;
}

// A short session leaves the series where it stood: after waits of about 1 s and 2 s and a session
// of ten seconds, the next wait is about 4 s.
void Backoff::sessionEnded(std::chrono::steady_clock::duration uptime) {
  if (uptime >= s_.resetAfter)
    nominal_ = s_.initial;
}

// Replaces what stands between the arrow and the next " (": "-> 200 (15ms, 2 raw bytes)" becomes
// "-> answer not delivered: session lost (15ms, 2 raw bytes)". A line lacking either mark comes
// back unchanged.
std::string undeliveredLogLine(const std::string& line) {
  const std::size_t arrow = line.rfind("-> ");
  const std::size_t paren = arrow == std::string::npos ? arrow : line.find(" (", arrow);
  if (paren == std::string::npos)
    return line;
  return line.substr(0, arrow + 3) + std::string(kUndelivered) + line.substr(paren);
}

namespace {
// Rounds to the nearest second but never to 0: 400 ms gives 1, 2500 ms gives 3. The terminal line
// and the inspector state both use it, so they show the same number.
long long wholeSeconds(milliseconds d) {
  return std::max<long long>(1, std::llround(static_cast<double>(d.count()) / 1000.0));
}
} // namespace

std::string connectedState(const transport::SessionInfo& info) {
  json::Writer w;
  w.beginObject().key("state").string("connected").key("transport").string(info.Transport);
  w.key("publicUrl").string(info.PublicURL);
  w.key("text").string("connected over " + info.Transport).endObject();
  return w.take();
}

std::string reconnectingState(milliseconds delay, int attempt) {
  json::Writer w;
  const long long secs = wholeSeconds(delay);
  w.beginObject().key("state").string("reconnecting").key("inSeconds").integer(secs);
  w.key("attempt").integer(attempt);
  w.key("text").string("reconnecting in " + std::to_string(secs) + " s, attempt " +
                       std::to_string(attempt));
  w.endObject();
  return w.take();
}

std::string stoppedState() {
  json::Writer w;
  w.beginObject().key("state").string("stopped").key("text").string("stopped").endObject();
  return w.take();
}

std::string reconnectingLine(milliseconds delay, int attempt) {
  const long long secs = wholeSeconds(delay);
  return "[tarn] Reconnecting in " + std::to_string(secs) + "s (attempt " +
         std::to_string(attempt) + ")\u2026\n";
}

std::string changedURLLines(const transport::SessionInfo& before,
                            const transport::SessionInfo& now) {
  std::string out;
  if (now.Mode != "listen") {
    if (now.PublicURL != before.PublicURL)
      out += "  Public URL   : " + now.PublicURL + "\n";
    if (now.PathURL != before.PathURL)
      out += "  Path URL     : " + now.PathURL + "\n";
  }
  return out;
}

namespace {

/// An answer that comes back after its transport was lost is logged as not delivered: the
/// session goes on, so the line would otherwise claim a success.
transport::Options optionsFor(const std::shared_ptr<SessionShared>& sh,
                              const std::string& subdomain,
                              const std::shared_ptr<DisconnectSlot>& loss) {
  return transportOptions(sh, subdomain, loss, LostAnswers::LoggedAsUndelivered);
}

/// The relay gave the name to someone else: the one refusal a fresh name cures.
bool takenByOthers(const std::string& error) {
  return asciiLower(error).find("reserved by another workspace") != std::string::npos;
}

void publish(const std::shared_ptr<SessionShared>& sh, const std::string& state) {
  if (auto srv = sh->inspector.load())
    srv->PublishState(state);
}

/// Status 1 with the reason; no transport is open any more, the inspector is closed here.
int giveUp(const std::shared_ptr<SessionShared>& sh, const std::string& reason) {
  sh->logs.close(std::chrono::milliseconds(500)); // the lines of requests already answered
  writeErr("Failed to establish tunnel: " + escapeControls(reason, LineFeeds::Keep) + "\n");
  writeErr(relayFailureHint(reason, sh->params.serverURL, {sh->params.apiKeyFromEnv}));
  // Empty when the first connection failed, as the inspector starts only after it.
  if (auto srv = sh->inspector.load()) {
    srv->PublishState(stoppedState());
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // a moment for open pages
  }
  // The server goes (and joins its threads) when the caller drops its own reference.
  closeInspector(*sh);
  return 1;
}

} // namespace

int runReconnectingSession(sessionParams params) {
  auto sh = std::make_shared<SessionShared>(std::move(params));
  const sessionParams& p = sh->params;
  SignalWatch watch(sh->sessionCtx);

  auto loss = std::make_shared<DisconnectSlot>();
  auto connected =
      transport::ConnectWithFallback(sh->sessionCtx, optionsFor(sh, p.subdomain, loss));
  if (!connected)
    return giveUp(sh, connected.error().text);
  transport::TransportPtr tunnel = std::move(connected).value();
  transport::SessionInfo info = tunnel->Session();

  std::shared_ptr<inspector::Server> srv = startInspector(sh, info);
  if (srv)
    srv->PublishState(connectedState(info));
  sh->log->connected(info, p.localTarget, p.inspectorPort, p.forward.insecure,
                     srv ? srv->Port() : 0);

  Backoff backoff;
  auto upSince = std::chrono::steady_clock::now();
  for (;;) {
    std::optional<std::string> reason;
    {
      // The callback holds the slot current at this moment, and a reconnect replaces `loss`, so it
      // has to be registered anew for each wait.
      auto wake = sh->sessionCtx.onCancel([loss] { loss->wake(); });
      // With a loss and an interrupt both pending the interrupt wins, so the session closes
      // instead of starting a reconnect.
      reason = loss->wait(sh->sessionCtx, DisconnectSlot::BothPending::Cancellation);
    }
    if (!reason)
      break; // interrupted: the orderly close
    sh->log->disconnected(*reason, SessionLog::AfterLoss::Reconnect);
    (void)tunnel->Close();
    tunnel.reset();
    backoff.sessionEnded(std::chrono::steady_clock::now() - upSince);

    // The same place again: a static name as before, an ephemeral one by asking for it.
    std::string wanted = p.mode == "tunnel" ? info.Subdomain : p.subdomain;
    // Attempt numbers restart at 1 after each loss, even where the delays go on from their earlier
    // length.
    for (int attempt = 1; !tunnel; ++attempt) {
      const milliseconds delay = backoff.next();
      writeErr(reconnectingLine(delay, attempt));
      publish(sh, reconnectingState(delay, attempt));
      if (sh->sessionCtx.waitFor(delay))
        break;
      loss = std::make_shared<DisconnectSlot>();
      auto again = transport::ConnectWithFallback(sh->sessionCtx, optionsFor(sh, wanted, loss));
      // Only an ephemeral name refused as someone else's is given up, within the same attempt and
      // without another delay. Clearing `wanted` makes the later attempts of this series ask for
      // any name too.
      if (!again && !sh->sessionCtx.cancelled() && p.mode == "tunnel" && !info.IsStatic &&
          !wanted.empty() && takenByOthers(again.error().text)) {
        writeErr("[tarn] Subdomain " + wanted + " was not kept (" +
                 escapeControls(again.error().text) + "); taking a new one\n");
        wanted.clear();
        again = transport::ConnectWithFallback(sh->sessionCtx, optionsFor(sh, wanted, loss));
      }
      // An interrupt may arrive while connecting succeeds: the new transport is kept so that the
      // close at the end reaches it, but it is not announced.
      if (sh->sessionCtx.cancelled()) {
        if (again)
          tunnel = std::move(again).value();
        break;
      }
      if (!again) {
        // Checked before the retry limit: such a refusal ends the session even when attempts are
        // left or unlimited.
        if (transport::isAuthOrOwnershipErr(again.error().text))
          return giveUp(sh, again.error().text);
        // With a limit of 3, attempts 1 and 2 go on and the failure of attempt 3 ends the session.
        if (p.maxRetries > 0 && attempt >= p.maxRetries)
          return giveUp(sh, again.error().text);
        continue;
      }
      tunnel = std::move(again).value();
      const transport::SessionInfo now = tunnel->Session();
      writeErr("[tarn] Reconnected over " + now.Transport + "\n");
      if (std::string lines = changedURLLines(info, now); !lines.empty()) {
        // Beside the banner: senders must be pointed here now.
        if (sh->format == LogFormat::Text)
          sh->logs.post(std::move(lines), LogWriter::Drop::Never);
        else
          writeErr(lines);
      }
      if (sh->format == LogFormat::Json) // scripts learn of every session, as of the first
        sh->logs.post(sessionEventJson(now, p.localTarget, p.inspectorPort,
                                       std::chrono::system_clock::now(), p.forward.insecure),
                      LogWriter::Drop::Never);
      // The next loss compares its URLs with this session, and asks for its name, rather than the
      // first one's.
      info = now;
      publish(sh, connectedState(info));
      upSince = std::chrono::steady_clock::now();
    }
    if (sh->sessionCtx.cancelled())
      break;
  }

  // The log writer is closed last, so that lines of requests finishing while the tunnel closes can
  // still be written.
  sh->log->closed();
  if (srv) {
    srv->PublishState(stoppedState());
    closeInspector(*sh);
    srv.reset(); // the server's threads are joined here
  }
  if (tunnel)
    (void)tunnel->Close();
  sh->logs.close(std::chrono::seconds(2));
  watch.release();
  return 0; // Close joined every transport thread; the callbacks hold only `sh`
}

} // namespace tarn::cli
