#include "cli/session_shared.h"

#include <cstdlib>
#include <map>
#include <unistd.h>

#include "cli/build_info.h"
#include "cli/hints.h"
#include "cli/output.h"
#include "cli/reconnect.h"
#include "cli/session_format.h"
#include "forwarder/forwarder.h"

namespace tarn::cli {

SessionShared::SessionShared(sessionParams p)
    : params(std::move(p)), format(parseLogFormat(params.logFormat).value_or(LogFormat::Text)),
      log(std::make_unique<SessionLog>(format,
                                       colourWanted(format, ::isatty(STDOUT_FILENO) == 1,
                                                    std::getenv("NO_COLOR"), std::getenv("TERM")),
                                       logs)) {}

transport::Options transportOptions(const std::shared_ptr<SessionShared>& sh,
                                    const std::string& subdomain,
                                    const std::shared_ptr<DisconnectSlot>& loss,
                                    LostAnswers lostAnswers) {
  const sessionParams& p = sh->params;
  transport::Options o;
  o.APIKey = p.apiKey;
  o.ServerURL = p.serverURL;
  o.GRPCAddress = p.grpcAddr;
  o.Mode = p.mode;
  o.Subdomain = subdomain;
  o.SourceID = p.sourceID;
  o.LocalTarget = p.localTarget;
  o.Preference = p.preference;
  // What follows every forward: the fit, the log line, the first-request hint, the event.
  auto answered = [sh, loss, lostAnswers](const IncomingRequest& req, ForwardResult& result) {
    if (req.FitAnswer)
      req.FitAnswer(result); // before the log line and the event, so both show a cut
    // The answer goes back over the transport that brought the request: once that one is
    // lost, so is the answer, and the log must not show a success.
    if (lostAnswers == LostAnswers::LoggedAsAnswered || !loss->lost()) {
      sh->log->request(req, result);
    } else if (sh->format == LogFormat::Text) {
      sh->logs.post(undeliveredLogLine(requestLogLine(req, result)));
    } else {
      ForwardResult lost = result;
      lost.Error = std::string(kUndelivered);
      sh->log->request(req, lost);
    }
    if (sh->firstRequest.exchange(false))
      writeErr(localTargetHint(result.Error, sh->params.localTarget));
    if (auto srv = sh->inspector.load())
      srv->Record(inspector::MakeEvent(req, result));
  };
  // The transport's context ends with the session's, and when Close stops waiting for it.
  o.OnRequest = [sh, answered](const Context& ctx, IncomingRequest req) {
    auto result = forwarder::ForwardRaw(ctx, sh->params.localTarget, req, sh->params.forward);
    answered(req, result);
    return result;
  };
  // Long polling keeps OnRequest; the others drive their forwards from one loop.
  o.OnRequestAsync = [sh, answered](const Context& ctx, http::AsyncLoop& loop, IncomingRequest req,
                                    std::function<void(ForwardResult)> answer) {
    (void)forwarder::ForwardRawAsync(
        ctx, loop, sh->params.localTarget, std::move(req), sh->params.forward,
        [answered, answer = std::move(answer)](IncomingRequest back, ForwardResult result) {
          answered(back, result);
          answer(std::move(result));
        });
  };
  o.OnLog = [](const std::string& message) {
    writeErr("[tarn] " + escapeControls(message) + "\n");
  };
  o.OnDisconnect = [loss](const std::string& reason) { loss->offer(reason); };
  return o;
}

std::shared_ptr<inspector::Server> startInspector(const std::shared_ptr<SessionShared>& sh,
                                                  const transport::SessionInfo& info) {
  const sessionParams& p = sh->params;
  if (p.inspectorPort <= 0)
    return nullptr;
  std::map<std::string, std::string> meta{
      {"sessionId", info.SessionID},  {"publicUrl", info.PublicURL}, {"pathUrl", info.PathURL},
      {"localTarget", p.localTarget}, {"transport", info.Transport},
  };
  const int port = static_cast<int>(p.inspectorPort); // the flag admits 0-65535 only
  inspector::ServerOptions iopts;
  iopts.portFallback = kInspectorPortFallback;
  iopts.maxBytes = static_cast<std::size_t>(p.inspectorMaxBytes);
  iopts.version = std::string(kVersion);
  iopts.replay = [sh](const IncomingRequest& req) {
    auto result =
        forwarder::ForwardRaw(sh->sessionCtx, sh->params.localTarget, req, sh->params.forward);
    sh->log->request(req, result, LogKind::Replay);
    return result;
  };
  auto srv = inspector::Server::New(port, std::move(meta), std::move(iopts));
  sh->inspector.store(srv);
  srv->Start(); // bound before the banner, so the banner names the port really served
  return srv;
}

void closeInspector(SessionShared& sh) {
  if (auto srv = sh.inspector.load()) {
    auto closeCtx = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
    (void)srv->Close(closeCtx);
    closeCtx.cancel(); // release its timer
  }
  sh.inspector.store(nullptr);
}

} // namespace tarn::cli
