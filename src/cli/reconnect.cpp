#include "cli/reconnect.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include "base/base.h"
#include "cli/build_info.h"
#include "cli/disconnect_slot.h"
#include "cli/hints.h"
#include "cli/log_writer.h"
#include "cli/output.h"
#include "cli/session_format.h"
#include "cli/session_log.h"
#include "cli/signal_watch.h"
#include "forwarder/forwarder.h"
#include "inspector/inspector.h"

namespace tarn::cli {

using std::chrono::milliseconds;

constexpr std::string_view kUndelivered = "answer not delivered: session lost";

Backoff::Backoff(Settings s, std::uint64_t seed) : s_(s), nominal_(s.initial), rng_(seed) {}

milliseconds Backoff::next() {
  std::uniform_real_distribution<double> spread(1.0 - s_.jitter, 1.0 + s_.jitter);
  const auto delay = milliseconds(static_cast<milliseconds::rep>(
      std::llround(static_cast<double>(nominal_.count()) * spread(rng_))));
  nominal_ = std::min(nominal_ * 2, s_.ceiling);
  return delay;
}

void Backoff::sessionEnded(std::chrono::steady_clock::duration uptime) {
  if (uptime >= s_.resetAfter)
    nominal_ = s_.initial;
}

std::string undeliveredLogLine(const std::string& line) {
  const std::size_t arrow = line.rfind("-> ");
  const std::size_t paren = arrow == std::string::npos ? arrow : line.find(" (", arrow);
  if (paren == std::string::npos)
    return line;
  return line.substr(0, arrow + 3) + std::string(kUndelivered) + line.substr(paren);
}

namespace {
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

/// What the callbacks of every transport of this session share; they hold it, so a task
/// that outlives its transport never reaches freed state.
struct Shared {
  sessionParams params;
  Context sessionCtx = Context::WithCancel(Context::Background());
  std::atomic<std::shared_ptr<inspector::Server>> inspector;
  LogWriter logs; // the answer never waits for standard output
  LogFormat format = LogFormat::Text;
  std::unique_ptr<SessionLog> log;
  std::atomic<bool> firstRequest{true};
};

transport::Options optionsFor(const std::shared_ptr<Shared>& sh, const std::string& subdomain,
                              const std::shared_ptr<DisconnectSlot>& loss) {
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
  // The transport's context ends with the session's, and when Close stops waiting for it.
  o.OnRequest = [sh, loss](const Context& ctx, IncomingRequest req) {
    auto result = forwarder::ForwardRaw(ctx, sh->params.localTarget, req, sh->params.forward);
    if (req.FitAnswer)
      req.FitAnswer(result); // before the log line and the event, so both show a cut
    // The answer goes back over the transport that brought the request: once that one is
    // lost, so is the answer, and the log must not show a success.
    if (!loss->lost()) {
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
    return result;
  };
  o.OnLog = [](const std::string& message) {
    writeErr("[tarn] " + escapeControls(message) + "\n");
  };
  o.OnDisconnect = [loss](const std::string& reason) { loss->offer(reason); };
  return o;
}

/// The relay gave the name to someone else: the one refusal a fresh name cures.
bool takenByOthers(const std::string& error) {
  return asciiLower(error).find("reserved by another workspace") != std::string::npos;
}

void publish(const std::shared_ptr<Shared>& sh, const std::string& state) {
  if (auto srv = sh->inspector.load())
    srv->PublishState(state);
}

/// Status 1 with the reason; no transport is open any more, the inspector is closed here.
int giveUp(const std::shared_ptr<Shared>& sh, const std::string& reason) {
  sh->logs.close(std::chrono::milliseconds(500)); // the lines of requests already answered
  writeErr("Failed to establish tunnel: " + escapeControls(reason, LineFeeds::Keep) + "\n");
  writeErr(relayFailureHint(reason, sh->params.serverURL, {sh->params.apiKeyFromEnv}));
  if (auto srv = sh->inspector.load()) {
    srv->PublishState(stoppedState());
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // a moment for open pages
  }
  if (auto srv = sh->inspector.load()) {
    auto closeCtx = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
    (void)srv->Close(closeCtx);
    closeCtx.cancel();
  }
  // The inspector's replay callback holds `sh`: emptying the slot breaks that cycle, so the
  // server goes (and joins its threads) when the caller drops its own reference.
  sh->inspector.store(nullptr);
  return 1;
}

} // namespace

int runReconnectingSession(sessionParams params) {
  auto sh = std::make_shared<Shared>();
  sh->params = std::move(params);
  const sessionParams& p = sh->params;
  SignalWatch watch(sh->sessionCtx);
  sh->format = parseLogFormat(p.logFormat).value_or(LogFormat::Text);
  sh->log = std::make_unique<SessionLog>(sh->format,
                                         colourWanted(sh->format, ::isatty(STDOUT_FILENO) == 1,
                                                      std::getenv("NO_COLOR"), std::getenv("TERM")),
                                         sh->logs);

  auto loss = std::make_shared<DisconnectSlot>();
  auto connected =
      transport::ConnectWithFallback(sh->sessionCtx, optionsFor(sh, p.subdomain, loss));
  if (!connected)
    return giveUp(sh, connected.error().text);
  transport::TransportPtr tunnel = std::move(connected).value();
  transport::SessionInfo info = tunnel->Session();

  std::shared_ptr<inspector::Server> srv;
  if (p.inspectorPort > 0) {
    std::map<std::string, std::string> meta{
        {"sessionId", info.SessionID},  {"publicUrl", info.PublicURL}, {"pathUrl", info.PathURL},
        {"localTarget", p.localTarget}, {"transport", info.Transport},
    };
    const int port = p.inspectorPort > 65536 ? 65536 : static_cast<int>(p.inspectorPort);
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
    srv = inspector::Server::New(port, std::move(meta), std::move(iopts));
    sh->inspector.store(srv);
    srv->Start(); // bound before the banner, so the banner names the port really served
    srv->PublishState(connectedState(info));
  }
  sh->log->connected(info, p.localTarget, p.inspectorPort, p.forward.insecure,
                     srv ? srv->Port() : 0);

  Backoff backoff;
  auto upSince = std::chrono::steady_clock::now();
  for (;;) {
    std::optional<std::string> reason;
    {
      auto wake = sh->sessionCtx.onCancel([loss] { loss->wake(); });
      reason = loss->wait(sh->sessionCtx, DisconnectSlot::BothPending::Cancellation);
    }
    if (!reason)
      break; // interrupted: the orderly close
    if (sh->format == LogFormat::Json)
      sh->logs.post(disconnectedEventJson(*reason, std::chrono::system_clock::now()),
                    LogWriter::Drop::Never);
    writeErr("\n[tarn] Tunnel disconnected: " + escapeControls(*reason) + "\n");
    (void)tunnel->Close();
    tunnel.reset();
    backoff.sessionEnded(std::chrono::steady_clock::now() - upSince);

    // The same place again: a static name as before, an ephemeral one by asking for it.
    std::string wanted = p.mode == "tunnel" ? info.Subdomain : p.subdomain;
    for (int attempt = 1; !tunnel; ++attempt) {
      const milliseconds delay = backoff.next();
      writeErr(reconnectingLine(delay, attempt));
      publish(sh, reconnectingState(delay, attempt));
      if (sh->sessionCtx.waitFor(delay))
        break;
      loss = std::make_shared<DisconnectSlot>();
      auto again = transport::ConnectWithFallback(sh->sessionCtx, optionsFor(sh, wanted, loss));
      if (!again && !sh->sessionCtx.cancelled() && p.mode == "tunnel" && !info.IsStatic &&
          !wanted.empty() && takenByOthers(again.error().text)) {
        writeErr("[tarn] Subdomain " + wanted + " was not kept (" +
                 escapeControls(again.error().text) + "); taking a new one\n");
        wanted.clear();
        again = transport::ConnectWithFallback(sh->sessionCtx, optionsFor(sh, wanted, loss));
      }
      if (sh->sessionCtx.cancelled()) {
        if (again)
          tunnel = std::move(again).value();
        break;
      }
      if (!again) {
        if (transport::isAuthOrOwnershipErr(again.error().text))
          return giveUp(sh, again.error().text);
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
      info = now;
      publish(sh, connectedState(info));
      upSince = std::chrono::steady_clock::now();
    }
    if (sh->sessionCtx.cancelled())
      break;
  }

  sh->log->closed();
  if (srv) {
    srv->PublishState(stoppedState());
    auto closeCtx = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
    (void)srv->Close(closeCtx);
    closeCtx.cancel();
    sh->inspector.store(nullptr); // see giveUp: the server's threads are joined here
    srv.reset();
  }
  if (tunnel)
    (void)tunnel->Close();
  sh->logs.close(std::chrono::seconds(2));
  watch.release();
  return 0; // Close joined every transport thread; the callbacks hold only `sh`
}

} // namespace tarn::cli
