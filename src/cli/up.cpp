// tarn up: every session of the project file (or the named ones) in one process, one
// connection each, one inspector and one log for all of them, one Ctrl+C closing them all.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/base.h"
#include "cli/build_info.h"
#include "cli/commands.h"
#include "cli/config_problem.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "cli/project_routes.h"
#include "cli/session.h"
#include "cli/session_format.h"
#include "cli/session_log.h"
#include "cli/session_shared.h"
#include "cli/signal_watch.h"
#include "cli/signing.h"
#include "config/config.h"
#include "inspector/inspector.h"
#include "project/project.h"
#include "session/session.h"
#include "signature/signature.h"

namespace tarn::cli {
namespace {

struct UpFlags {
  std::string& file;
  bool& check;
  std::int64_t& inspectorPort;
  std::int64_t& inspectorMaxBytes;
  std::string& logFormat;
  std::string& record;
};

UpFlags defineUpFlags(FlagSet& fs) {
  UpFlags f{
      fs.addString("file", "", "Project file (default: tarn.toml here or in a parent directory)"),
      fs.addBool("check", "Check the file and print the sessions and routes, without connecting"),
      fs.addInt("inspector-port", 2019, "Local RAM-only web inspector port (0 to disable)"),
      fs.addInt("inspector-max-bytes", 256 * 1024 * 1024,
                "Body bytes the inspector keeps before dropping its oldest requests"),
      fs.addString("log-format", "text", "Session output: text, or json for one object per line"),
      fs.addString("record", "", "Append every session's exchanges to this file (JSON lines)"),
  };
  fs.setRange("inspector-port", 0, 65535);
  fs.setRange("inspector-max-bytes", 1, std::numeric_limits<std::int64_t>::max());
  fs.check("log-format", [](std::string_view v) {
    return parseLogFormat(v) ? std::string() : "want \"text\" or \"json\"";
  });
  return f;
}

std::string sessionLine(const project::SessionSpec& s) {
  std::string line = "  " + s.name + "  " + s.mode;
  if (s.mode == "listen")
    line += " " + s.sourceId;
  else if (!s.subdomain.empty())
    line += " (subdomain " + s.subdomain + ")";
  if (s.routes.empty())
    line += " -> " + s.target;
  line += s.reconnect ? ", reconnecting" : ", not reconnecting";
  line += "\n";
  for (const auto& r : s.routes)
    line += "      " + routes::describe(r) + "\n";
  if (!s.routes.empty())
    line += "      anything else -> 502 (" + std::string(routes::kNoRouteMatched) + ")\n";
  return line;
}

/// The parameters of one session: the file's values over the configured ones. The error
/// names what keeps the session from running (its key).
Result<sessionParams> paramsOf(const project::SessionSpec& s, const config::Config& cfg,
                               const UpFlags& f) {
  sessionParams p;
  p.name = s.name;
  p.mode = s.mode;
  p.subdomain = s.subdomain;
  p.sourceID = s.sourceId;
  p.localTarget = s.target;
  const std::string server = s.server.empty() ? cfg.ServerURL : s.server;
  p.serverURL = std::string(trimTrailingSlashes(trimSpace(server)));
  p.grpcAddr = config::DeriveGRPCAddress(server, s.grpc.empty() ? cfg.GRPCAddress : s.grpc);
  if (!s.apiKeyEnv.empty()) {
    const char* v = std::getenv(s.apiKeyEnv.c_str());
    p.apiKey = v ? std::string(trimSpace(v)) : "";
    if (p.apiKey.empty())
      return Error{"the variable " + s.apiKeyEnv + " that holds its key is not set"};
    p.apiKeyFromEnv = true;
  } else {
    p.apiKey = std::string(trimSpace(cfg.APIKey));
    if (p.apiKey.empty())
      return Error{"no API key: run `tarn login` or name a variable with api-key-env"};
  }
  p.preference = s.transport;
  p.inspectorPort = 0; // the one inspector of `up` is shared, not the session's own
  p.inspectorMaxBytes = f.inspectorMaxBytes;
  p.forward = s.forward;
  if (!p.forward.caFile.empty())
    if (auto st = forwarder::checkCaFile(p.forward.caFile); !st)
      return Error{"CA file " + quote(p.forward.caFile) + ": " + st.error().text};
  p.logFormat = f.logFormat;
  p.reconnect = s.reconnect;
  p.maxRetries = s.maxRetries;
  p.routes = s.routes;
  // The secrets its signature checks use, read now: a variable not set keeps it from running.
  if (auto st = loadSignatureKeys(s.verify, p.routes, p.verify, p.routeVerify); !st)
    return Error{"verify: " + st.error().text};
  return p;
}

/// One running session: its shared state, reporter and the thread that runs it.
struct Running {
  std::shared_ptr<SessionShared> sh;
  std::unique_ptr<SessionReporter> reporter;
  std::thread thread;
  int status = 1;
};

/// The schemes the sessions check signatures with ("github, stripe"; "" for none): the page
/// then offers to replay with the original signature instead of a fresh one.
std::string signatureSchemes(const std::vector<std::unique_ptr<Running>>& running) {
  std::set<std::string> names;
  for (const auto& r : running) {
    if (r->sh->params.verify)
      names.insert(signature::schemeName(r->sh->params.verify->scheme));
    for (const auto& key : r->sh->params.routeVerify)
      if (key)
        names.insert(signature::schemeName(key->scheme));
  }
  std::string text;
  for (const auto& n : names)
    text += (text.empty() ? "" : ", ") + n;
  return text;
}

} // namespace

int runUp(std::vector<std::string> args) {
  std::vector<std::string> names;
  while (!args.empty() && !args.front().empty() && args.front()[0] != '-') {
    names.push_back(args.front());
    args.erase(args.begin());
  }
  FlagSet fs("up");
  UpFlags f = defineUpFlags(fs);
  ParseOutcome parsed = fs.parse(args);
  names.insert(names.end(), parsed.args.begin(), parsed.args.end());

  auto found = projectFilePath(f.file);
  if (!found) {
    writeErr("Error: " + escapeControls(found.error().text) + "\n");
    return 1;
  }
  const std::string path = *found;
  auto loaded = project::loadProject(path);
  if (!loaded) {
    writeErr("Error: " + escapeControls(loaded.error().text) + "\n");
    return 1;
  }
  auto selected = project::selectSessions(*loaded, names);
  if (!selected) {
    writeErr("Error: " + escapeControls(selected.error().text) + "\n");
    return 1;
  }
  if (f.check) {
    std::string out = path + ": " + std::to_string(selected->size()) + " session" +
                      (selected->size() == 1 ? "" : "s") + "\n";
    for (const auto& s : *selected)
      out += sessionLine(s);
    writeOut(escapeControls(out, LineFeeds::Keep));
    return 0;
  }

  config::LoadProblem problem;
  const config::Config cfg = config::Load(&problem);
  if (!problem.text.empty())
    writeErr("Warning: " + escapeControls(problem.text) + "\n");

  // One file and one writer for every session; each line names its session.
  SessionRecording recording;
  if (!f.record.empty())
    if (Status st = recording.open(f.record, "", ""); !st) {
      writeErr("Error: cannot record to " + escapeControls(st.error().text) + "\n");
      return 1;
    }
  // One cancellation for all: the first signal closes every session.
  const Context all = Context::withCancel(Context::background());
  SignalWatch watch(all);

  int failedToStart = 0;
  std::size_t width = 0;
  for (const auto& s : *selected)
    width = std::max(width, codePointCount(s.name));
  std::vector<std::unique_ptr<Running>> running;
  std::map<std::string, std::shared_ptr<SessionShared>> byName; // where replays go
  // One writer for standard output and one for standard error, whatever the sessions' number.
  const auto writers = std::make_shared<SessionWriters>();
  for (const auto& entry : *selected) {
    auto p = paramsOf(entry, cfg, f);
    if (!p) {
      writeErr("Error: session " + quote(entry.name) + ": " + escapeControls(p.error().text) +
               "\n");
      ++failedToStart;
      continue;
    }
    auto r = std::make_unique<Running>();
    r->sh = std::make_shared<SessionShared>(std::move(p).value(), writers);
    r->sh->log->setName(entry.name, width);
    if (recording.active())
      r->sh->recording.share(recording, r->sh->params.mode, r->sh->params.localTarget, entry.name);
    r->reporter = std::make_unique<SessionReporter>(r->sh);
    byName.emplace(entry.name, r->sh);
    running.push_back(std::move(r));
  }

  // One executor and one forwarder for every session and the inspector's replays: a request
  // costs the same whichever session brings it.
  SharedIo sharedIo;
  std::shared_ptr<inspector::Server> srv;
  if (f.inspectorPort > 0) {
    inspector::ServerOptions iopts;
    iopts.portFallback = kInspectorPortFallback;
    iopts.maxBytes = static_cast<std::size_t>(f.inspectorMaxBytes);
    iopts.version = std::string(kVersion);
    // A replay goes where its session sends requests, checked and signed as that session
    // checks them.
    iopts.replay = [byName](IncomingRequest req, const inspector::ReplayAsk& ask,
                            inspector::ReplayDone done) {
      const auto it = byName.find(ask.session);
      if (it != byName.end())
        return replayInSession(it->second, std::move(req), ask.freshSignature, std::move(done));
      ForwardResult none;
      none.RequestID = req.RequestID;
      none.StatusCode = 502;
      none.Headers = HeaderMap{};
      none.Error = "no session named " + quote(ask.session) + " runs here";
      done(std::move(req), std::move(none));
    };
    inspector::Meta meta{{"project", path}};
    if (std::string schemes = signatureSchemes(running); !schemes.empty())
      meta["signatureScheme"] = std::move(schemes);
    srv = inspector::Server::New(static_cast<int>(f.inspectorPort), std::move(meta),
                                 std::move(iopts));
    srv->Start();
  }
  // Closed by the first session's orderly close, before any transport goes.
  const auto shared = std::make_shared<SharedInspector>(srv);
  for (auto& r : running) {
    r->sh->executor = sharedIo.executor;
    r->sh->forwarder = sharedIo.forwarder;
    if (srv) {
      r->sh->inspector.store(srv);
      r->sh->sharedInspector = shared;
    }
  }
  std::string banner = "\n  tarn up \u2014 " + std::to_string(selected->size()) + " session" +
                       (selected->size() == 1 ? "" : "s") + " from " + path + "\n";
  if (srv)
    banner += srv->port() > 0 ? "  Inspector    : http://localhost:" + std::to_string(srv->port()) +
                                    " (RAM-only, purged on exit; every session)\n"
                              : "  Inspector    : unavailable\n";
  if (recording.active())
    banner += "  Recording    : " + f.record + " (every exchange appended)\n";
  writeOut(escapeControls(banner, LineFeeds::Keep));

  // Each session ends with the signal; closing one (a refusal) leaves the others running.
  std::vector<CancelRegistration> links;
  for (auto& r : running)
    links.push_back(all.onCancel([sh = r->sh] { sh->sessionCtx.cancel(); }));
  for (auto& r : running) {
    Running* raw = r.get();
    raw->thread = std::thread([raw] {
      nameThisThread("tarn-up-session");
      session::Session s(sessionSettings(raw->sh), raw->sh->sessionCtx, *raw->reporter);
      raw->status = s.run();
    });
  }
  for (auto& r : running)
    r->thread.join(); // every session has closed its transport and joined its threads
  recording.close(std::chrono::seconds(2)); // no session adds to it any more
  shared->closeOnce(); // closed already, unless no session came to an orderly close
  sharedIo.stop();     // a replay still in flight gets its grace
  bool allRan = failedToStart == 0 && !running.empty();
  for (auto& r : running) {
    // The server's replay callback holds every session: these would keep it and them alive.
    r->sh->inspector.store(nullptr);
    r->sh->sharedInspector.reset();
    allRan = allRan && r->status == 0;
  }
  writers->logs.close(std::chrono::seconds(2));
  writers->errs.close(std::chrono::seconds(2));
  watch.release();
  return allRan ? 0 : 1;
}

} // namespace tarn::cli
