// tarn replay FILE: the requests of a recording or a HAR sent again to a local target, without
// any relay, and with --compare checked against the answers recorded with them.
#include "cli/commands.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fnmatch.h>
#include <pthread.h>
#include <thread>

#include "base/base.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "cli/project_routes.h"
#include "cli/replay_source.h"
#include "cli/session_format.h"
#include "cli/session_log.h"
#include "cli/signal_watch.h"
#include "cli/signing.h"
#include "cli/target_flags.h"
#include "forwarder/forwarder.h"
#include "record/record.h"
#include "signature/signature.h"

namespace tarn::cli {
namespace {

constexpr int kMaxConcurrency = 64;

/// Each value of a list flag, split at commas as well: `--method get,post`.
std::vector<std::string> items(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string_view rest = v;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto item = trimSpace(rest.substr(0, comma));
      if (!item.empty())
        out.emplace_back(item);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return out;
}

/// "404" or a class, "5xx".
std::string checkStatus(std::string_view value) {
  for (const auto& s : items({std::string(value)})) {
    const bool digits = s.size() == 3 && s.find_first_not_of("0123456789") == std::string::npos;
    const bool cls = s.size() == 3 && s[0] >= '1' && s[0] <= '9' && (s[1] == 'x' || s[1] == 'X') &&
                     (s[2] == 'x' || s[2] == 'X');
    if (!digits && !cls)
      return "parse error";
  }
  return {};
}

bool statusMatches(const std::string& pattern, std::int64_t status) {
  if (pattern[1] == 'x' || pattern[1] == 'X')
    return status / 100 == pattern[0] - '0';
  return std::to_string(status) == pattern;
}

struct Filters {
  std::vector<std::string> only, methods, paths, statuses;

  bool picks(const record::Exchange& ex) const {
    auto any = [](const std::vector<std::string>& list, auto match) {
      if (list.empty())
        return true;
      for (const auto& item : list)
        if (match(item))
          return true;
      return false;
    };
    return any(only, [&](const std::string& id) { return id == ex.id; }) &&
           any(methods, [&](const std::string& m) { return equalsIgnoreCase(m, ex.method); }) &&
           any(paths,
               [&](const std::string& glob) {
                 return ::fnmatch(glob.c_str(), ex.path.c_str(), 0) == 0;
               }) &&
           any(statuses, [&](const std::string& s) { return statusMatches(s, ex.status); });
  }
};

std::string differenceText(const record::Exchange& ex,
                           const std::vector<record::Difference>& diffs) {
  std::string s = "different: " + escapeControls(ex.id) + " " + escapeControls(ex.method) + " " +
                  escapeControls(ex.path.empty() ? "/" : ex.path) + "\n";
  for (const auto& d : diffs)
    s += "  " + escapeControls(d.field) + ": " + escapeControls(d.recorded) + " -> " +
         escapeControls(d.replayed) + "\n";
  return s;
}

std::string differenceJson(const record::Exchange& ex,
                           const std::vector<record::Difference>& diffs) {
  json::Writer w;
  w.beginObject();
  w.key("type").string("difference");
  w.key("time").string(rfc3339Utc(std::chrono::system_clock::now()));
  w.key("id").string(ex.id).key("method").string(ex.method).key("path").string(ex.path);
  w.key("differences").beginArray();
  for (const auto& d : diffs)
    w.beginObject()
        .key("field")
        .string(d.field)
        .key("recorded")
        .string(d.recorded)
        .key("replayed")
        .string(d.replayed)
        .endObject();
  w.endArray().endObject();
  return w.take() + "\n";
}

std::string summaryText(std::size_t same, std::size_t different) {
  return std::to_string(same) + " same, " + std::to_string(different) + " different\n";
}

std::string summaryJson(std::size_t same, std::size_t different) {
  json::Writer w;
  w.beginObject();
  w.key("type").string("summary");
  w.key("time").string(rfc3339Utc(std::chrono::system_clock::now()));
  w.key("same").integer(static_cast<std::int64_t>(same));
  w.key("different").integer(static_cast<std::int64_t>(different));
  w.endObject();
  return w.take() + "\n";
}

/// With --routes the project file says where and how requests go: a flag that says it too
/// is an error, as is a flag of --routes without it. The message, or "" when none conflict.
std::string routesConflict(const FlagSet& fs, bool routes) {
  if (!routes) {
    for (const char* name : {"file", "session"})
      if (fs.wasSet(name))
        return std::string("flag -") + name + " is used with -routes only";
    return {};
  }
  for (const char* name : {"target", "insecure", "ca-file", "host-header", "add-header",
                           "remove-header", "forward-timeout"})
    if (fs.wasSet(name))
      return std::string("flags -routes and -") + name +
             " cannot be used together: the project file says where requests go and how";
  return {};
}

} // namespace

int runReplay(std::vector<std::string> args) {
  std::string file = takeFileArgument(args);
  FlagSet fs("replay");
  auto& target = fs.addString("target", "", "Local target URL (default: each request's own)");
  auto& concurrency = fs.addInt("concurrency", 1, "Requests sent at once");
  fs.setRange("concurrency", 1, kMaxConcurrency);
  auto& only = fs.addList("only", "Replay only the request with this id; repeatable");
  auto& method = fs.addList("method", "Replay only requests with this method; repeatable");
  auto& path = fs.addList("path", "Replay only requests whose path matches this glob; repeatable");
  auto& status = fs.addList("status", "Replay only requests recorded with this status (404, 5xx)");
  fs.check("status", checkStatus);
  auto& compareFlag = fs.addBool("compare", "Check each answer against the recorded one");
  auto& ignoreHeader = fs.addList("ignore-header", "With --compare: a header not compared");
  auto& jsonIgnore =
      fs.addList("json-ignore", "With --compare: a JSON path not compared (e.g. data.id)");
  fs.check("json-ignore", [](std::string_view v) {
    Status st = record::checkJsonPath(v);
    return st ? std::string() : "parse error";
  });
  auto& format = fs.addString("format", "text", "Output: text, or json for one object per line");
  fs.check("format",
           [](std::string_view v) { return parseLogFormat(v) ? std::string() : "parse error"; });
  auto& resign = fs.addString(
      "resign", "", "Sign each request afresh: SCHEME:ENVVAR, the secret in that variable");
  fs.check("resign", [](std::string_view v) {
    return v.empty() || parseVerifySpec(v) ? std::string() : "parse error";
  });
  auto& routesFlag =
      fs.addBool("routes", "Send each request where the routes of the project file say");
  auto& projectFile = fs.addString(
      "file", "", "With --routes: the project file (default: tarn.toml here or in a parent)");
  auto& sessionName = fs.addString(
      "session", "", "With --routes: the session of every request (default: each one's own)");
  TargetFlags targetFlags = defineTargetFlags(fs);
  ParseOutcome parsed = fs.parse(args);
  if (std::string conflict = routesConflict(fs, routesFlag); !conflict.empty()) {
    writeErr(conflict + "\n" + fs.listing());
    return 2;
  }
  if (file.empty() && !parsed.args.empty())
    file = parsed.args.front();
  const bool json = parseLogFormat(format) == LogFormat::Json;

  auto source = loadReplaySource(file, "replay");
  if (!source)
    return 1;
  Filters filters{items(only), items(method), path, items(status)};
  std::vector<const record::Exchange*> picked;
  for (const auto& ex : source->exchanges)
    if (filters.picks(ex))
      picked.push_back(&ex);
  if (picked.empty()) {
    writeErr("Error: nothing to replay: no request in " + escapeControls(file) +
             (source->exchanges.empty() ? "" : " matches the filters") + "\n");
    return 1;
  }
  // With --routes each request's router is chosen before anything is sent.
  std::unique_ptr<ProjectRoutes> project;
  std::vector<const Router*> routers(picked.size(), nullptr);
  if (routesFlag) {
    auto loaded = ProjectRoutes::load(projectFile, sessionName);
    if (!loaded) {
      writeErr("Error: " + escapeControls(loaded.error().text) + "\n");
      return 1;
    }
    project = std::move(*loaded);
    for (std::size_t i = 0; i < picked.size(); ++i) {
      auto r = project->routerFor(*picked[i]);
      if (!r) {
        writeErr("Error: " + escapeControls(r.error().text) + "\n");
        return 1;
      }
      routers[i] = *r;
    }
  }
  const std::string base(trimTrailingSlashes(trimSpace(target)));
  for (const auto* ex : picked)
    if (!routesFlag && base.empty() && ex->target.empty()) {
      writeErr("Error: " + escapeControls(file) + " does not say where request " +
               escapeControls(ex->id) + " went; pass --target\n");
      return 1;
    }
  const forwarder::ForwardOptions forward = targetOptions(targetFlags);
  // A recorded signature is stale (timestamps, a secret rotated since): the handler under test
  // gets one made now, for the bytes sent.
  std::optional<SigningKey> signing;
  if (!resign.empty()) {
    auto key = loadVerifyKey(resign);
    if (!key) {
      writeErr("Error: --resign: " + key.error().text + "\n");
      return 1;
    }
    if (!key->secret.canSign()) {
      writeErr("Error: --resign: the secret in " + key->envVar +
               " is a public key: it cannot sign\n");
      return 1;
    }
    signing = std::move(*key);
  }

  Context ctx = Context::withCancel(Context::background());
  SignalWatch watch(ctx);
  std::vector<ForwardResult> results(picked.size());
  std::vector<char> sent(picked.size(), 0);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; !ctx.cancelled() && (i = next.fetch_add(1)) < picked.size();) {
      const record::Exchange& ex = *picked[i];
      IncomingRequest req = record::toRequest(ex);
      if (signing) {
        auto fresh =
            signature::sign(req.RawBody.view(), signing->scheme, signing->secret,
                            std::chrono::system_clock::now(), signature::messageId(req.Headers));
        if (fresh) // only a public key fails, refused above
          req.Headers = signature::replaceHeaders(req.Headers, signing->scheme, *fresh);
      }
      ForwardResult res =
          routers[i] ? routers[i]->forward(ctx, req)
                     : forwarder::ForwardRaw(ctx, base.empty() ? ex.target : base, req, forward);
      writeOut(json ? requestEventJson(req, res, std::chrono::system_clock::now())
                    : requestLogLine(req, res));
      results[i] = std::move(res);
      sent[i] = 1;
    }
  };
  {
    std::vector<std::thread> workers;
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(concurrency), picked.size());
    for (std::size_t w = 0; w < n; ++w) {
      workers.emplace_back(work);
      ::pthread_setname_np(workers.back().native_handle(), "tarn-replay");
    }
    for (auto& t : workers)
      t.join();
  }
  const bool interrupted = ctx.cancelled();
  watch.release();

  std::size_t same = 0, different = 0, unanswered = 0;
  record::CompareOptions copts{ignoreHeader, jsonIgnore};
  for (std::size_t i = 0; i < picked.size(); ++i) {
    if (!sent[i])
      continue;
    if (!results[i].Error.empty())
      ++unanswered;
    if (!compareFlag)
      continue;
    auto diffs = record::compare(*picked[i], results[i], copts);
    if (diffs.empty()) {
      ++same;
      continue;
    }
    ++different;
    writeOut(json ? differenceJson(*picked[i], diffs) : differenceText(*picked[i], diffs));
  }
  if (compareFlag)
    writeOut(json ? summaryJson(same, different) : summaryText(same, different));
  if (interrupted) {
    const auto done = static_cast<std::size_t>(std::count(sent.begin(), sent.end(), 1));
    writeErr("[tarn] Replay interrupted: " + std::to_string(done) + " of " +
             std::to_string(picked.size()) + " requests sent\n");
    return 1;
  }
  if (compareFlag)
    return different > 0 ? 1 : 0;
  return unanswered > 0 ? 1 : 0;
}

} // namespace tarn::cli
