// tarn-relay: the stand-in relay as a program. Runs until interrupted or terminated.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pthread.h>

#include "relay/grpc_endpoint.h"
#include "relay/options.h"
#include "relay/relay.h"
#include "relay/ws_endpoint.h"

namespace {

tarn::Mutex stderr_mu;

void logLine(const std::string& line) {
  // Lines carry request targets and texts from the network: no escape sequence of theirs
  // reaches the terminal.
  const std::string out = "[tarn-relay] " + tarn::escapeControls(line) + "\n";
  tarn::MutexLock lock(stderr_mu);
  std::fwrite(out.data(), 1, out.size(), stderr); // one write per line
  std::fflush(stderr);
}

bool isLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto grpcFlags = tarn::relay::takeGrpcFlags(args);
  if (!grpcFlags.ok()) {
    std::fprintf(stderr, "tarn-relay: %s\nRun tarn-relay --help for the flags.\n",
                 grpcFlags.error().text.c_str());
    return 2;
  }
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  tarn::Result<tarn::relay::RelayArgs> parsed = tarn::relay::parseRelayArgs(args, env);
  if (!parsed.ok()) {
    std::fprintf(stderr, "tarn-relay: %s\nRun tarn-relay --help for the flags.\n",
                 parsed.error().text.c_str());
    return 2;
  }
  if (parsed->help) {
    std::fputs(tarn::relay::kRelayUsage, stdout);
    std::fputs(tarn::relay::kGrpcUsage, stdout);
    return 0;
  }
  tarn::relay::RelayConfig cfg = parsed->config;
  cfg.hub.log = logLine;
  const bool quiet = parsed->quiet;
  if (quiet)
    cfg.hub.log = [](const std::string& line) {
      if (line.rfind("relayed ", 0) != 0)
        logLine(line);
    };

  // The signals are taken by sigwait below: block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  for (const std::string* host : {&cfg.apiAddress, &cfg.ingressAddress})
    if (!isLoopback(*host))
      logLine("warning: listening on " + *host + ", beyond this machine");

  tarn::relay::RelayServer server(cfg);
  tarn::relay::WsEndpoint wsEndpoint(server.hub()); // goes before the server
  server.setUpgradeHandler(wsEndpoint.upgradeHandler());
  if (tarn::Status st = server.start(); !st.ok()) {
    std::fprintf(stderr, "tarn-relay: %s\n", st.error().text.c_str());
    return 1;
  }
  logLine("API on http://" + cfg.apiAddress + ":" + std::to_string(server.apiPort()) +
          ", ingress on http://" + cfg.ingressAddress + ":" + std::to_string(server.ingressPort()) +
          " (" + std::to_string(cfg.hub.apiKeys.size()) + " API key(s) accepted)");
  std::unique_ptr<tarn::relay::GrpcEndpoint> grpcEndpoint; // stops before the server
  if (*grpcFlags) {
    grpcEndpoint = std::make_unique<tarn::relay::GrpcEndpoint>(server.hub(), **grpcFlags);
    if (tarn::Status st = grpcEndpoint->start(); !st.ok()) {
      std::fprintf(stderr, "tarn-relay: %s\n", st.error().text.c_str());
      return 1;
    }
    logLine("gRPC on " + grpcEndpoint->address() + ((*grpcFlags)->certPem.empty() ? "" : " (TLS)"));
  }

  int sig = 0;
  sigwait(&sigs, &sig);
  logLine(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
  return 0; // the server's destructor closes the listeners and joins its threads
}
