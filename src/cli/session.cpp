#include "cli/session.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>

#include "base/base.h"
#include "cli/build_info.h"
#include "cli/hints.h"
#include "cli/log_writer.h"
#include "cli/output.h"
#include "cli/reconnect.h"
#include "cli/session_format.h"
#include "cli/disconnect_slot.h"
#include "cli/session_log.h"
#include "cli/signal_watch.h"
#include "forwarder/forwarder.h"
#include "inspector/inspector.h"
#include "transport/transport.h"

namespace tarn::cli {

int runSession(sessionParams params) {
  if (params.reconnect)
    return runReconnectingSession(std::move(params));
  const auto shared = std::make_shared<const sessionParams>(std::move(params));
  const sessionParams& p = *shared;

  auto sessionCtx = Context::WithCancel(Context::Background());
  SignalWatch watch(sessionCtx);

  std::atomic<std::shared_ptr<inspector::Server>> inspectorSlot;
  DisconnectSlot disconnects;
  LogWriter logs; // the answer never waits for standard output
  const LogFormat format = parseLogFormat(p.logFormat).value_or(LogFormat::Text);
  const auto log =
      std::make_shared<const SessionLog>(format,
                                         colourWanted(format, ::isatty(STDOUT_FILENO) == 1,
                                                      std::getenv("NO_COLOR"), std::getenv("TERM")),
                                         logs);
  auto firstRequest = std::make_shared<std::atomic<bool>>(true);
  auto wakeOnCancel = sessionCtx.onCancel([&] { disconnects.wake(); });

  transport::Options opts;
  opts.APIKey = p.apiKey;
  opts.ServerURL = p.serverURL;
  opts.GRPCAddress = p.grpcAddr;
  opts.Mode = p.mode;
  opts.Subdomain = p.subdomain;
  opts.SourceID = p.sourceID;
  opts.LocalTarget = p.localTarget;
  opts.Preference = p.preference;
  // The transport's context ends with the session's, and when Close stops waiting for it.
  opts.OnRequest = [shared, log, firstRequest, &inspectorSlot](const Context& ctx,
                                                               IncomingRequest req) {
    auto result = forwarder::ForwardRaw(ctx, shared->localTarget, req, shared->forward);
    if (req.FitAnswer)
      req.FitAnswer(result); // before the log line and the event, so both show a cut
    log->request(req, result);
    if (firstRequest->exchange(false))
      writeErr(localTargetHint(result.Error, shared->localTarget));
    if (auto srv = inspectorSlot.load())
      srv->Record(inspector::MakeEvent(req, result));
    return result;
  };
  opts.OnLog = [](const std::string& message) {
    writeErr("[tarn] " + escapeControls(message) + "\n");
  };
  opts.OnDisconnect = [&disconnects](const std::string& reason) { disconnects.offer(reason); };

  auto connected = transport::ConnectWithFallback(sessionCtx, opts);
  if (!connected) {
    writeErr("Failed to establish tunnel: " +
             escapeControls(connected.error().text, LineFeeds::Keep) + "\n");
    writeErr(relayFailureHint(connected.error().text, p.serverURL, {p.apiKeyFromEnv}));
    return 1; // the cascade has joined whatever it started
  }
  transport::TransportPtr tunnel = std::move(connected).value();
  const transport::SessionInfo info = tunnel->Session();

  std::shared_ptr<inspector::Server> srv;
  if (p.inspectorPort > 0) {
    std::map<std::string, std::string> meta{
        {"sessionId", info.SessionID},  {"publicUrl", info.PublicURL}, {"pathUrl", info.PathURL},
        {"localTarget", p.localTarget}, {"transport", info.Transport},
    };
    // A port past the valid range is passed on as such, so listening fails quietly.
    const int port = p.inspectorPort > 65536 ? 65536 : static_cast<int>(p.inspectorPort);
    inspector::ServerOptions iopts;
    iopts.portFallback = kInspectorPortFallback;
    iopts.maxBytes = static_cast<std::size_t>(p.inspectorMaxBytes);
    iopts.version = std::string(kVersion);
    iopts.replay = [shared, sessionCtx, log](const IncomingRequest& req) {
      auto result = forwarder::ForwardRaw(sessionCtx, shared->localTarget, req, shared->forward);
      log->request(req, result, LogKind::Replay);
      return result;
    };
    srv = inspector::Server::New(port, std::move(meta), std::move(iopts));
    inspectorSlot.store(srv);
    srv->Start(); // bound before the banner, so the banner names the port really served
  }

  log->connected(info, p.localTarget, p.inspectorPort, p.forward.insecure, srv ? srv->Port() : 0);

  if (auto reason = disconnects.wait(sessionCtx, DisconnectSlot::BothPending::EitherAtRandom)) {
    log->disconnected(*reason);
    // Nothing more is printed, but what runs is stopped and joined before returning.
    if (srv) {
      auto closeCtx = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
      (void)srv->Close(closeCtx);
      closeCtx.cancel();
    }
    (void)tunnel->Close();
    return 1;
  }

  log->closed();
  if (srv) {
    auto closeCtx = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
    (void)srv->Close(closeCtx);
    closeCtx.cancel(); // release its timer
  }
  (void)tunnel->Close(); // joins every transport thread: no callback outlives this frame
  logs.close(std::chrono::seconds(2));
  watch.release();
  return 0;
}

} // namespace tarn::cli
