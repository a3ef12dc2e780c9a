// The tunnel and listen commands: flags, the checks that must pass, then the session.
#include "cli/commands.h"

#include <cstdlib>
#include <limits>

#include "base/base.h"
#include "cli/config_problem.h"
#include "cli/flags.h"
#include "cli/hints.h"
#include "cli/output.h"
#include "cli/session.h"
#include "cli/session_log.h"
#include "cli/signing.h"
#include "cli/target_flags.h"
#include "config/config.h"
#include "routes/routes.h"

namespace tarn::cli {
namespace {

constexpr std::string_view kNoApiKey =
    "Error: No API key found. Run `tarn login` or pass --api-key.\n";
constexpr std::string_view kBadInspectorMaxBytes =
    "Error: --inspector-max-bytes must be greater than 0.\n";
constexpr std::string_view kNoSourceId =
    "Error: sourceId is required. Usage: tarn listen <sourceId> --target http://localhost:3000\n";

/// The flags both commands share, defined after each command's own ones.
struct RelayFlags {
  std::string& server;
  std::string& apiKey;
  std::string& grpc;
  std::string& transport;
  std::int64_t& inspectorPort;
  std::int64_t& inspectorMaxBytes;
  TargetFlags target;
  std::string& logFormat;
  bool& reconnect;
  std::int64_t& maxRetries;
  bool& verbose;
  std::string& record;
  std::string& verify;
  std::vector<std::string>& routes;
};

RelayFlags defineRelayFlags(FlagSet& fs, const config::Config& cfg) {
  RelayFlags flags{
      fs.addString("server", cfg.ServerURL, "Tarn server URL"),
      fs.addString("api-key", cfg.APIKey, "Workspace API key", Listing::HideDefault),
      fs.addString("grpc", cfg.GRPCAddress, "Optional explicit gRPC address"),
      fs.addString("transport", "auto", "Transport preference: auto|grpc|ws|poll"),
      fs.addInt("inspector-port", 2019, "Local RAM-only web inspector port (0 to disable)"),
      fs.addInt("inspector-max-bytes", 256 * 1024 * 1024,
                "Body bytes the inspector keeps before dropping its oldest requests"),
      defineTargetFlags(fs),
      fs.addString("log-format", "text", "Session output: text, or json for one object per line"),
      fs.addBool("reconnect", "Reconnect when the session is lost"),
      fs.addInt("max-retries", 0, "With --reconnect: attempts before giving up (0 = no limit)"),
      fs.addBool("verbose", "With --reconnect: every failed attempt shows each transport's reason"),
      fs.addString("record", "", "Append every exchange to this file (one JSON object per line)"),
      fs.addString("verify", "",
                   "Check each request's signature: SCHEME:ENVVAR, the secret in the variable "
                   "ENVVAR; SCHEME is " +
                       std::string(signature::kSchemeWords)),
      fs.addList("route", "[METHOD ]PATH=TARGET or [METHOD ]PATH=STATUS[:BODY]: the first that "
                          "matches takes a request (repeatable)"),
  };
  // The configuration's "reconnect" (or TARN_RECONNECT) makes it the default; a user turns it
  // off for one session with --reconnect=false.
  flags.reconnect = cfg.Reconnect.value_or(false);
  fs.check("verify", [](std::string_view v) {
    if (v.empty())
      return std::string();
    auto parsed = parseVerifySpec(v);
    return parsed.ok() ? std::string() : parsed.error().text;
  });
  // Zero and below disable the inspector; a port that cannot exist is a flag error, not a
  // listener that quietly fails.
  fs.setRange("inspector-port", std::numeric_limits<std::int64_t>::min(), 65535);
  fs.setRange("max-retries", 0, std::numeric_limits<int>::max()); // attempts are counted in int
  fs.check("route", [](std::string_view v) {
    auto r = routes::parseRouteFlag(v);
    return r ? std::string() : r.error().text;
  });
  fs.check("log-format", [](std::string_view v) {
    return parseLogFormat(v) ? std::string() : "want \"text\" or \"json\"";
  });
  return flags;
}

/// The gRPC address matters only when the gRPC transport may be tried.
ConfigNeeds configNeeds(const RelayFlags& f) {
  const std::string_view pref = trimSpace(f.transport);
  return {.grpcAddress = pref.empty() || pref == "auto" || pref == "grpc"};
}

// Writes the message as it stands, so each constant carries its own newline. std::exit does not
// unwind the stack: destructors of the callers' locals do not run.
[[noreturn]] void fail(std::string_view message) {
  writeErr(message);
  std::exit(1);
}

void fillRelayParams(sessionParams& p, const FlagSet& fs, const RelayFlags& f) {
  p.serverURL = std::string(trimTrailingSlashes(trimSpace(f.server)));
  // The configured gRPC address belongs to the configured server: a --server of its own
  // brings its own gRPC address, unless --grpc names one.
  p.grpcAddr = config::DeriveGRPCAddress(
      f.server, fs.wasSet("server") && !fs.wasSet("grpc") ? std::string() : f.grpc);
  p.apiKey = std::string(trimSpace(f.apiKey));
  p.preference = std::string(trimSpace(f.transport));
  p.inspectorPort = f.inspectorPort;
  if (f.inspectorMaxBytes <= 0)
    fail(kBadInspectorMaxBytes);
  p.inspectorMaxBytes = f.inspectorMaxBytes;
  p.forward = targetOptions(f.target);
  p.logFormat = f.logFormat;
  p.apiKeyFromEnv = keyFromEnvironment(fs.wasSet("api-key"));
  p.reconnect = f.reconnect;
  p.maxRetries = f.maxRetries;
  p.verbose = f.verbose;
  p.recordPath = f.record;
  for (const auto& r : f.routes)
    p.routes.push_back(*routes::parseRouteFlag(r)); // checked while parsing
  // The syntax was checked while parsing; the variables are read here, before connecting.
  if (auto st = loadSignatureKeys(f.verify, p.routes, p.verify, p.routeVerify); !st)
    fail("Error: --verify: " + st.error().text + "\n");
}

/// A TARN_RECONNECT that is neither on nor off is a mistake worth stopping for: guessing
/// either way surprises someone.
void checkReconnectEnv() {
  const char* v = std::getenv(std::string(config::kEnvReconnect).c_str());
  if (v && !trimSpace(v).empty() && !config::parseSwitch(v))
    fail("Error: " + std::string(config::kEnvReconnect) + " is " + quote(v) +
         "; use 1 or 0 (or true/false, yes/no, on/off).\n");
}

} // namespace

int runTunnel(std::vector<std::string> args) {
  config::LoadProblem problem;
  const config::Config cfg = config::Load(&problem);
  FlagSet fs("tunnel");
  auto& port = fs.addInt("port", 3000, "Local port to forward incoming webhooks to");
  fs.setRange("port", 0, 65535);
  auto& host = fs.addString("host", "127.0.0.1", "Local host to forward to");
  auto& subdomain = fs.addString("subdomain", "", "Optional reserved static subdomain");
  RelayFlags relay = defineRelayFlags(fs, cfg);
  (void)fs.parse(args);
  settleConfigProblem(problem, fs, configNeeds(relay));
  checkReconnectEnv();

  if (trimSpace(relay.apiKey).empty())
    fail(kNoApiKey);

  sessionParams p;
  p.mode = "tunnel";
  p.subdomain = std::string(trimSpace(subdomain));
  p.localTarget = "http://" + host + ":" + std::to_string(port);
  fillRelayParams(p, fs, relay);
  return runSession(std::move(p));
}

int runListen(std::vector<std::string> args) {
  config::LoadProblem problem;
  const config::Config cfg = config::Load(&problem);
  std::string sourceID;
  if (!args.empty() && (args.front().empty() || args.front()[0] != '-')) {
    sourceID = args.front();
    args.erase(args.begin());
  }
  FlagSet fs("listen");
  auto& target = fs.addString("target", "http://localhost:3000", "Local HTTP target URL");
  RelayFlags relay = defineRelayFlags(fs, cfg);
  ParseOutcome parsed = fs.parse(args);
  settleConfigProblem(problem, fs, configNeeds(relay));
  checkReconnectEnv();
  if (sourceID.empty() && !parsed.args.empty())
    sourceID = parsed.args.front();

  if (sourceID.empty())
    fail(kNoSourceId);
  if (trimSpace(relay.apiKey).empty())
    fail(kNoApiKey);

  sessionParams p;
  p.mode = "listen";
  p.sourceID = sourceID;
  p.localTarget = std::string(trimTrailingSlashes(trimSpace(target)));
  fillRelayParams(p, fs, relay);
  return runSession(std::move(p));
}

} // namespace tarn::cli
