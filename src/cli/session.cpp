/*
 * Runs a session that ends with its first connection: it connects, starts the inspector, logs the
 * banner and then blocks until the transport reports a loss or the session is cancelled. A failed
 * connection or a loss gives status 1, a cancellation 0. With `reconnect` set, the whole run is
 * handed to runReconnectingSession before anything is set up.
 */
#include "cli/session.h"

#include <memory>
#include <optional>

#include "base/base.h"
#include "cli/disconnect_slot.h"
#include "cli/hints.h"
#include "cli/output.h"
#include "cli/reconnect.h"
#include "cli/session_shared.h"
#include "cli/signal_watch.h"
#include "inspector/inspector.h"
#include "transport/transport.h"

namespace tarn::cli {

int runSession(sessionParams params) {
  if (params.reconnect)
    return runReconnectingSession(std::move(params));
  auto sh = std::make_shared<SessionShared>(std::move(params));
  const sessionParams& p = sh->params;
  SignalWatch watch(sh->sessionCtx);

  auto disconnects = std::make_shared<DisconnectSlot>();
  auto wakeOnCancel = sh->sessionCtx.onCancel([disconnects] { disconnects->wake(); });
  const transport::Options opts =
      transportOptions(sh, p.subdomain, disconnects, LostAnswers::LoggedAsAnswered);

  auto connected = transport::ConnectWithFallback(sh->sessionCtx, opts);
  if (!connected) {
    writeErr("Failed to establish tunnel: " +
             escapeControls(connected.error().text, LineFeeds::Keep) + "\n");
    writeErr(relayFailureHint(connected.error().text, p.serverURL, {p.apiKeyFromEnv}));
    return 1; // the cascade has joined whatever it started
  }
  transport::TransportPtr tunnel = std::move(connected).value();
  const transport::SessionInfo info = tunnel->Session();

  const std::shared_ptr<inspector::Server> srv = startInspector(sh, info);

  sh->log->connected(info, p.localTarget, p.inspectorPort, p.forward.insecure,
                     srv ? srv->Port() : 0);

  // A loss and an interrupt pending together may be taken either way, so the exit status is then 1
  // or 0.
  if (auto reason =
          disconnects->wait(sh->sessionCtx, DisconnectSlot::BothPending::EitherAtRandom)) {
    // This also finishes the log writer, so this path needs no close of its own.
    sh->log->disconnected(*reason);
    // Nothing more is printed, but what runs is stopped and joined before returning.
    closeInspector(*sh);
    (void)tunnel->Close();
    return 1;
  }

  // Posted first, while the writer stays open until the tunnel is closed: requests that finish
  // meanwhile still get their lines.
  sh->log->closed();
  closeInspector(*sh);
  (void)tunnel->Close(); // joins every transport thread: no callback outlives this frame
  sh->logs.close(std::chrono::seconds(2));
  watch.release();
  return 0;
}

} // namespace tarn::cli
