// tarn inspect FILE: the inspector on a recording or a HAR, without a relay session; its
// replays go to --target.
#include "cli/commands.h"

#include <algorithm>

#include "base/base.h"
#include "cli/build_info.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "cli/replay_source.h"
#include "cli/session_format.h"
#include "cli/signal_watch.h"
#include "cli/target_flags.h"
#include "forwarder/forwarder.h"
#include "inspector/inspector.h"
#include "record/record.h"

namespace tarn::cli {
namespace {

// A file may hold more than a live session keeps; the byte budget still bounds them.
constexpr std::size_t kMaxInspected = 10000;

inspector::CapturedEvent eventOf(const record::Exchange& ex) {
  inspector::CapturedEvent ev = inspector::makeEvent(record::toRequest(ex), record::toResult(ex));
  if (!ex.time.empty())
    ev.Timestamp = ex.time;
  ev.ReplayOf = ex.replayOf;
  return ev;
}

} // namespace

int runInspect(std::vector<std::string> args) {
  std::string file = takeFileArgument(args);
  FlagSet fs("inspect");
  auto& target =
      fs.addString("target", "", "Local target URL replays go to (default: the recorded one)");
  auto& port = fs.addInt("inspector-port", 2019, "Local web inspector port");
  fs.setRange("inspector-port", 1, 65535);
  auto& maxBytes = fs.addInt("inspector-max-bytes", 256 * 1024 * 1024,
                             "Body bytes the inspector keeps before dropping its oldest requests");
  fs.setRange("inspector-max-bytes", 1, std::numeric_limits<std::int64_t>::max());
  TargetFlags targetFlags = defineTargetFlags(fs);
  ParseOutcome parsed = fs.parse(args);
  if (file.empty() && !parsed.args.empty())
    file = parsed.args.front();
  auto source = loadReplaySource(file, "inspect");
  if (!source)
    return 1;
  std::string base(trimTrailingSlashes(trimSpace(target)));
  if (base.empty() && !source->exchanges.empty())
    base = source->exchanges.front().target;
  const forwarder::ForwardOptions forward = targetOptions(targetFlags);

  Context ctx = Context::withCancel(Context::background());
  SignalWatch watch(ctx);
  inspector::ServerOptions opts;
  opts.portFallback = kInspectorPortFallback;
  opts.maxBytes = static_cast<std::size_t>(maxBytes);
  opts.maxKeep = std::clamp<std::size_t>(source->exchanges.size(), 250, kMaxInspected);
  opts.version = std::string(kVersion);
  // Stopped once the server has closed: a replay still in flight then gets its grace.
  auto replays = std::make_shared<forwarder::Forwarder>(ctx);
  opts.replay = [replays, base, forward](IncomingRequest req, const inspector::ReplayAsk&,
                                         inspector::ReplayDone done) {
    replays->forward(base, std::move(req), forward, std::move(done));
  };
  inspector::Meta meta{{"sessionId", ""},
                       {"publicUrl", ""},
                       {"pathUrl", ""},
                       {"localTarget", base},
                       {"transport", "file"}};
  if (!source->exchanges.empty())
    meta["sessionId"] = source->exchanges.front().sessionId;
  auto srv = inspector::Server::New(static_cast<int>(port), std::move(meta), std::move(opts));
  for (const auto& ex : source->exchanges)
    srv->Record(eventOf(ex));
  srv->Start();
  if (srv->port() == 0) {
    writeErr("Error: the inspector could not listen on 127.0.0.1, ports " + std::to_string(port) +
             "-" + std::to_string(port + kInspectorPortFallback) + " are taken\n");
    return 1;
  }
  const auto kept = srv->stats().events;
  std::string banner = "\n  Tarn CLI v" + std::string(kVersion) + " \u2014 Inspecting " +
                       escapeControls(file) + " (" + std::to_string(source->exchanges.size()) +
                       (source->exchanges.size() == 1 ? " request" : " requests") + ")\n";
  banner += "  Inspector    : " + srv->url() + "\n";
  banner += "  Replay to    : " +
            (base.empty() ? std::string("(none: pass --target)") : "-> " + escapeControls(base)) +
            "\n";
  if (kept < source->exchanges.size())
    banner += "  Shown        : the latest " + std::to_string(kept) + " (the byte budget)\n";
  banner += "  Press Ctrl+C to close.\n\n";
  writeOut(banner);

  while (!ctx.waitFor(std::chrono::hours(1))) {
  }
  auto closeCtx = Context::withTimeout(Context::background(), std::chrono::seconds(2));
  (void)srv->Close(closeCtx);
  closeCtx.cancel();
  srv.reset(); // joins the server's threads before the watch goes
  replays->stop();
  watch.release();
  return 0;
}

} // namespace tarn::cli
