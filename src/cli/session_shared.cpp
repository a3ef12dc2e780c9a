#include "cli/session_shared.h"

#include <cstdlib>
#include <map>
#include <thread>
#include <unistd.h>

#include "cli/build_info.h"
#include "cli/hints.h"
#include "cli/output.h"
#include "cli/reconnect.h"
#include "cli/session_format.h"
#include "cli/signing.h"
#include "forwarder/forwarder.h"

namespace tarn::cli {

SessionShared::SessionShared(sessionParams p, std::shared_ptr<SessionWriters> shared)
    : params(std::move(p)), sharedWriters(shared != nullptr),
      writers(shared ? std::move(shared) : std::make_shared<SessionWriters>()), logs(writers->logs),
      errs(writers->errs), format(parseLogFormat(params.logFormat).value_or(LogFormat::Text)),
      log(std::make_unique<SessionLog>(format,
                                       colourWanted(format, ::isatty(STDOUT_FILENO) == 1,
                                                    std::getenv("NO_COLOR"), std::getenv("TERM")),
                                       logs, &errs)),
      router(params.localTarget, params.forward, params.routes, [this](const std::string& message) {
        errs.post("[tarn] " + escapeControls(message) + "\n");
      }) {
  std::vector<std::string> lines;
  for (const auto& r : params.routes)
    lines.push_back(routes::describe(r));
  log->setRoutes(std::move(lines));
}

session::Settings sessionSettings(const sessionParams& p) {
  session::Settings s;
  transport::Options& o = s.connect;
  o.APIKey = p.apiKey;
  o.ServerURL = p.serverURL;
  o.GRPCAddress = p.grpcAddr;
  o.Mode = p.mode;
  o.Subdomain = p.subdomain;
  o.SourceID = p.sourceID;
  o.LocalTarget = p.localTarget;
  o.Preference = p.preference;
  s.localTarget = p.localTarget;
  s.forward = p.forward;
  s.reconnect = p.reconnect ? session::ReconnectPolicy::Backoff : session::ReconnectPolicy::Never;
  s.maxRetries = p.maxRetries;
  s.tag = p.name;
  if (p.verify) {
    // Checked as the request arrives; what is forwarded stays as received.
    s.hooks.route = [key = p.verify](const IncomingRequest& req) {
      session::Route r;
      r.signature = checkSignature(*key, req);
      return r;
    };
  }
  return s;
}

session::Settings sessionSettings(const std::shared_ptr<SessionShared>& sh) {
  session::Settings s = sessionSettings(sh->params);
  s.executor = sh->executor;
  s.forwarder = sh->forwarder;
  if (sh->recording.active())
    // Every exchange once its answer has gone, delivered or not: the target answered it.
    s.hooks.finished = [sh](const session::ExchangePtr& ex) {
      sh->recording.add(ex->request, ex->result);
    };
  if (!sh->router.table().empty()) {
    // The routes say where a request goes; its route's key (or the session's) checks its
    // signature, and a route that refuses invalid ones answers 401 itself.
    s.hooks.route = [sh](const IncomingRequest& req) {
      session::Route r = sh->router.decide(req);
      applySignaturePolicy(sh->router.table(), sh->params.verify, sh->params.routeVerify, req, r);
      return r;
    };
  }
  return s;
}

SharedIo::SharedIo() {
  try {
    executor = std::make_shared<io::Executor>("tarn-io");
    forwarder = std::make_shared<forwarder::Forwarder>(Context::background(), executor);
  } catch (const std::exception&) {
    forwarder.reset();
    executor.reset();
  }
}

void SharedIo::stop() {
  if (forwarder)
    forwarder->stop();
  if (executor)
    executor->stop();
}

bool openRecording(SessionShared& sh) {
  const sessionParams& p = sh.params;
  if (p.recordPath.empty())
    return true;
  if (Status st = sh.recording.open(p.recordPath, p.mode, p.localTarget); !st) {
    writeErr("Error: cannot record to " + escapeControls(st.error().text) + "\n");
    return false;
  }
  return true;
}

namespace {

void publish(SessionShared& sh, const std::string& state) {
  if (!sh.params.name.empty())
    return; // one of several sessions of `tarn up`: the page's link state is not its alone
  if (auto srv = sh.inspector.load())
    srv->publishState(state);
}

} // namespace

void SessionReporter::answered(const session::ExchangePtr& ex) {
  sh_->log->request(ex); // the line is made on the writer's thread
  // The hint names the session's own target; a routed request may have gone elsewhere.
  if (ex->result.Route.empty() && sh_->firstRequest.exchange(false))
    if (std::string hint = localTargetHint(ex->result.Error, sh_->params.localTarget);
        !hint.empty())
      sh_->errs.post(std::move(hint));
  if (const std::string hint = descriptorHint(ex->result.Error);
      !hint.empty() && sh_->descriptorHintDue.exchange(false))
    sh_->errs.post(hint);
  if (auto srv = sh_->inspector.load()) {
    auto ev = inspector::makeEvent(ex->request, ex->result);
    ev.Session = ex->tag;
    ev.ReceivedAt = inspector::formatTimestamp(ex->received);
    srv->Record(std::move(ev));
  }
}

void SessionReporter::status(const std::string& line) {
  // From transport threads too: queued, so a standard error nobody reads holds no one.
  sh_->errs.post([line, name = sh_->params.name] {
    return namedTarnLines(name, "[tarn] " + escapeControls(line) + "\n");
  });
}

void SessionReporter::connected(const transport::SessionInfo& now,
                                const transport::SessionInfo* before) {
  const sessionParams& p = sh_->params;
  sh_->recording.setSession(now.SessionID);
  if (!before) {
    const std::shared_ptr<inspector::Server> srv = startInspector(sh_, now);
    if (srv && p.reconnect)
      srv->publishState(connectedState(now));
    sh_->log->connected(now, p.localTarget, p.inspectorPort, p.forward.insecure,
                        srv ? srv->port() : 0, p.recordPath,
                        relayHostText(now, p.serverURL, p.grpcAddr), srv ? srv->url() : "");
    return;
  }
  sh_->errs.post(namedTarnLines(p.name, "[tarn] Reconnected over " + now.Transport + "\n"));
  if (std::string lines = changedUrlLines(*before, now); !lines.empty()) {
    // Beside the banner: senders must be pointed here now.
    if (sh_->format == LogFormat::Text)
      sh_->logs.post(std::move(lines), LogWriter::Drop::Never);
    else
      sh_->errs.post(std::move(lines), LogWriter::Drop::Never);
  }
  if (sh_->format == LogFormat::Json) // scripts learn of every session, as of the first
    sh_->logs.post(sessionEventJson(now, p.localTarget, p.inspectorPort,
                                    std::chrono::system_clock::now(), p.forward.insecure),
                   LogWriter::Drop::Never);
  publish(*sh_, connectedState(now));
}

void SessionReporter::lost(const std::string& reason, bool reconnecting) {
  sh_->log->disconnected(reason, reconnecting         ? SessionLog::AfterLoss::Reconnect
                                 : sh_->sharedWriters ? SessionLog::AfterLoss::OthersGoOn
                                                      : SessionLog::AfterLoss::End);
}

void SessionReporter::reconnecting(std::chrono::milliseconds delay, int attempt) {
  if (failedAttempt_ == 0 || failedAttempt_ != attempt - 1) {
    sh_->errs.post(namedTarnLines(sh_->params.name, reconnectingLine(delay, attempt)));
  } else {
    // One line per failed attempt; the transports' own words once per loss (they rarely
    // change), or each time with --verbose.
    std::string line = retryLine(lastFailure_, delay, attempt);
    if (attempt == 2 || sh_->params.verbose)
      line += rawReasonLines(lastFailure_);
    sh_->errs.post(namedTarnLines(sh_->params.name, std::move(line)));
  }
  failedAttempt_ = 0;
  publish(*sh_, reconnectingState(delay, attempt));
}

void SessionReporter::attemptFailed(const std::string& error, int attempt) {
  lastFailure_ = error;
  failedAttempt_ = attempt;
}

void SessionReporter::nameNotKept(const std::string& name, const std::string& why) {
  sh_->errs.post(namedTarnLines(sh_->params.name, "[tarn] Subdomain " + name + " was not kept (" +
                                                      escapeControls(why) +
                                                      "); taking a new one\n"));
}

void SessionReporter::failed(const std::string& error) {
  const sessionParams& p = sh_->params;
  if (p.reconnect && !sh_->sharedWriters)
    sh_->logs.close(std::chrono::milliseconds(500)); // the lines of requests already answered
  const std::string who = p.name.empty() ? "" : p.name + ": ";
  sh_->errs.post(who + "Failed to establish tunnel: " + escapeControls(error, LineFeeds::Keep) +
                     "\n" + relayFailureHint(error, p.serverURL, {p.apiKeyFromEnv}),
                 LogWriter::Drop::Never);
  if (!sh_->sharedWriters)
    sh_->errs.close(std::chrono::seconds(2)); // the command ends with this
  if (auto srv = sh_->inspector.load(); srv && p.name.empty()) {
    srv->publishState(stoppedState());
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // a moment for open pages
  }
}

void SessionReporter::closed() {
  sh_->log->closed();
  if (sh_->params.reconnect)
    publish(*sh_, stoppedState());
  // The closing line, then the inspector (the session's own, or the one `up` shares among its
  // sessions), then (by the runner) the transport.
  if (sh_->params.inspectorPort > 0)
    closeInspector(*sh_);
  else if (sh_->sharedInspector)
    sh_->sharedInspector->closeOnce();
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
  if (p.verify) // the page offers to sign replays afresh
    meta["signatureScheme"] = signature::schemeName(p.verify->scheme);
  const int port = static_cast<int>(p.inspectorPort); // the flag admits 0-65535 only
  inspector::ServerOptions iopts;
  iopts.portFallback = kInspectorPortFallback;
  iopts.maxBytes = static_cast<std::size_t>(p.inspectorMaxBytes);
  iopts.version = std::string(kVersion);
  iopts.replay = [sh](IncomingRequest req, const inspector::ReplayAsk& ask,
                      inspector::ReplayDone done) {
    replayInSession(sh, std::move(req), ask.freshSignature, std::move(done));
  };
  auto srv = inspector::Server::New(port, std::move(meta), std::move(iopts));
  sh->inspector.store(srv);
  srv->Start(); // bound before the banner, so the banner names the port really served
  return srv;
}

void SharedInspector::closeOnce() {
  {
    MutexLock lk(mu_);
    if (phase_ != Phase::Open) {
      // Its close is bounded; the margin only keeps a stuck one from holding this forever.
      closed_.waitFor(lk, std::chrono::seconds(3),
                      [&]() TARN_REQUIRES(mu_) { return phase_ == Phase::Closed; });
      return;
    }
    phase_ = Phase::Closing;
  }
  if (srv_) {
    auto closeCtx = Context::withTimeout(Context::background(), std::chrono::seconds(2));
    (void)srv_->Close(closeCtx);
    closeCtx.cancel(); // release its timer
  }
  MutexLock lk(mu_);
  phase_ = Phase::Closed;
  closed_.notifyAll();
}

void closeInspector(SessionShared& sh) {
  if (auto srv = sh.inspector.load()) {
    auto closeCtx = Context::withTimeout(Context::background(), std::chrono::seconds(2));
    (void)srv->Close(closeCtx);
    closeCtx.cancel(); // release its timer
  }
  sh.inspector.store(nullptr);
}

} // namespace tarn::cli
