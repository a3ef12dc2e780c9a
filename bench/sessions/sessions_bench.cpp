// Many sessions in one tarn process: `tarn up` with a project file of 16 tunnel sessions
// beside `tarn up` with one, in the same run, against the in-process stand-in relay and one
// local echo server. The relay's hub generates the load (requests submitted straight into the
// sessions, senders spread over them in turn); the figures are each process's CPU per request,
// its idle RSS once every session is open, and its peak RSS and threads under load.
//
//   sessions_bench [seconds-per-case [transport [sessions]]]   (default 2 s, grpc and ws, 16)
//
// TARN_BENCH_BINARY picks another tarn binary than this tree's.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e/harness.h"
#include "relay/grpc_endpoint.h"
#include "relay/relay.h"
#include "relay/ws_endpoint.h"
#include "support/http_server.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using namespace tarn::bench;

/// A running `tarn up` and the relay sessions it opened.
struct Up {
  std::string label;
  std::unique_ptr<tarn::testing::Process> process;
  std::vector<tarn::relay::SessionPtr> sessions;
  double idleMb = 0; // VmRSS once every session is open and a second has passed
};

/// Writes a project file of `n` tunnel sessions, all to the echo server.
std::string writeProject(const std::string& dir, const std::string& name, int n,
                         const std::string& transport, const std::string& server,
                         const std::string& grpc, std::uint16_t targetPort) {
  const std::string path = dir + "/" + name;
  std::ofstream f(path);
  for (int i = 1; i <= n; ++i)
    f << "[[tunnel]]\nname = \"s" << i << "\"\napi-key-env = \"TARN_BENCH_KEY\"\n"
      << "server = \"" << server << "\"\ngrpc = \"" << grpc << "\"\n"
      << "transport = \"" << transport << "\"\nport = " << targetPort << "\n\n";
  return path;
}

std::optional<Up> startUp(const std::string& label, const std::string& binary,
                          const std::string& file, int n, const std::string& key,
                          const std::string& transport, tarn::relay::Hub& hub) {
  std::set<std::string> earlier;
  for (const auto& rec : hub.sessionsOfKey(key))
    earlier.insert(rec.sessionId);
  tarn::testing::ProcessOptions po = tarnProcessOptions();
  po.setEnv["TARN_BENCH_KEY"] = key;
  Up u;
  u.label = label;
  u.process = std::make_unique<tarn::testing::Process>(
      binary, std::vector<std::string>{"up", "--file", file, "--inspector-port", "0"}, po);
  // Ready when the relay holds all n sessions of this run.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    u.sessions.clear();
    for (const auto& rec : hub.sessionsOfKey(key))
      if (!earlier.count(rec.sessionId) && rec.transport == expectedTransport(transport))
        if (auto s = hub.find(rec.sessionId); s && !s->ended())
          u.sessions.push_back(s);
    if (static_cast<int>(u.sessions.size()) == n)
      break;
  }
  if (static_cast<int>(u.sessions.size()) != n) {
    std::fprintf(stderr, "%s: %zu of %d sessions open over %s:\n%s%s\n", label.c_str(),
                 u.sessions.size(), n, transport.c_str(), u.process->out().c_str(),
                 u.process->err().c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(1s);
  u.idleMb = static_cast<double>(statusKb(u.process->pid(), "VmRSS")) / 1024.0;
  return u;
}

/// Each sender submits into the sessions in turn: sender k into session k mod n.
ExchangeFactory spread(tarn::relay::Hub& hub, const std::vector<tarn::relay::SessionPtr>& ss,
                       const std::string& host) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<ExchangeFactory> each;
  for (const auto& s : ss)
    each.push_back(hubSubmit(hub, s, host));
  return [next, each] { return each[(*next)++ % each.size()](); };
}

} // namespace

int main(int argc, char** argv) {
  const auto perCase =
      std::chrono::milliseconds(static_cast<long>(1000 * (argc > 1 ? std::atof(argv[1]) : 2.0)));
  const std::string onlyTransport = argc > 2 ? argv[2] : "";
  const int many = argc > 3 ? std::max(2, std::atoi(argv[3])) : 16;
  const std::string key = "tk_bench_sessions";
  const std::string binary = env("TARN_BENCH_BINARY", TARN_BINARY);

  const auto echo = echoServer();
  tarn::testing::HttpServer& target = *echo;

  tarn::relay::RelayConfig cfg;
  cfg.hub.apiKeys = {key};
  cfg.relayTimeout = 60s;
  cfg.threads = 4;
  InProcessRelay stand(cfg);
  if (!stand.start())
    return 1;
  tarn::relay::RelayServer& relay = stand.relay;
  tarn::relay::GrpcEndpoint& grpc = *stand.grpc;
  const std::string host = stand.ingressHost();

  char tmpl[] = "/tmp/tarn-bench-sessions-XXXXXX";
  if (!mkdtemp(tmpl))
    return 1;
  const std::string dir = tmpl;

  // "in all": the same senders spread over the sessions (one session takes them all);
  // "per session": the same senders per session, so 16 sessions take 16 times the load.
  struct Case {
    const char* name;
    std::size_t size;
    int concurrency;
    bool perSession;
  };
  const Case cases[] = {{"1 KiB, c=16 in all", 1024, 16, false},
                        {"1 KiB, c=64 in all", 1024, 64, false},
                        {"64 KiB, c=16 in all", 64 * 1024, 16, false},
                        {"1 KiB, c=1 per session", 1024, 1, true},
                        {"1 KiB, c=4 per session", 1024, 4, true}};

  std::printf("%s, load average %s\n%s\n\n", utcNow().c_str(), loadAverage().c_str(),
              versionOf(binary).c_str());
  std::printf(
      "| transport | sessions | case | senders | req/s | p50 ms | p99 ms | errors | mismatches | "
      "CPU µs/req | x one | switches/req | threads | peak MB |\n"
      "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  std::vector<std::string> notes;
  for (const std::string transport : {"grpc", "ws"}) {
    if (!onlyTransport.empty() && onlyTransport != transport)
      continue;
    const std::string server = relay.apiUrl(), grpcAddress = grpc.address();
    auto one = startUp(
        "1 session", binary,
        writeProject(dir, transport + "-1.toml", 1, transport, server, grpcAddress, target.port()),
        1, key, transport, relay.hub());
    if (!one)
      return 1;
    auto lots = startUp(std::to_string(many) + " sessions", binary,
                        writeProject(dir, transport + "-n.toml", many, transport, server,
                                     grpcAddress, target.port()),
                        many, key, transport, relay.hub());
    if (!lots)
      return 1;
    char note[256];
    std::snprintf(note, sizeof note,
                  "%s: idle RSS %.1f MB with 1 session, %.1f MB with %d: %.0f KB per extra "
                  "session; threads idle %zu and %zu",
                  transport.c_str(), one->idleMb, lots->idleMb, many,
                  (lots->idleMb - one->idleMb) * 1024.0 / (many - 1),
                  threadNames(one->process->pid()).size(),
                  threadNames(lots->process->pid()).size());
    notes.push_back(note);
    notes.push_back(transport + ", threads of " + std::to_string(many) +
                    " sessions idle: " + joinNames(threadNames(lots->process->pid())));

    Up* ups[] = {&*one, &*lots};
    for (const Case& c : cases) {
      const std::string body(c.size, 'x');
      Figures f[2];
      for (Up* u : ups)
        Watched{{u->process->pid()}}.resetPeak();
      // ABBA halves: a load change on the shared machine hits both alike.
      auto senders = [&](int i) {
        return c.perSession ? c.concurrency * static_cast<int>(ups[i]->sessions.size())
                            : c.concurrency;
      };
      for (int i : {0, 1, 1, 0}) {
        Figures half = load(spread(relay.hub(), ups[i]->sessions, host), body, senders(i),
                            perCase / 2, Watched{{ups[i]->process->pid()}});
        f[i] = f[i].requests == 0 && f[i].errors == 0 ? half : combine(f[i], half);
      }
      const double oneUs = f[0].watchedCpuUs / std::max<long>(1, f[0].requests);
      for (int i : {0, 1}) {
        const double us = f[i].watchedCpuUs / std::max<long>(1, f[i].requests);
        std::printf("| %s | %zu | %s | %d | %.0f | %.3f | %.3f | %ld | %ld | %.1f | %.2f | %.1f | "
                    "%zu | %.1f "
                    "|\n",
                    transport.c_str(), ups[i]->sessions.size(), c.name, senders(i), f[i].rps,
                    f[i].p50ms, f[i].p99ms, f[i].errors, f[i].mismatches, us,
                    oneUs > 0 ? us / oneUs : 0.0,
                    f[i].watchedSwitches / std::max<long>(1, f[i].requests), f[i].mostThreads,
                    Watched{{ups[i]->process->pid()}}.peakMb());
        std::fflush(stdout);
      }
    }
    for (Up* u : ups) {
      u->process->signal(SIGINT);
      u->process->wait(10s);
    }
  }
  std::printf("\nload average at the end %s\n", loadAverage().c_str());
  for (const auto& n : notes)
    std::printf("- %s\n", n.c_str());
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
