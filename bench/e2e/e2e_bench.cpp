// End-to-end webhook throughput and latency: a sender posts to the stand-in relay's public
// ingress, the relay hands each request to a running `tarn tunnel` over gRPC, WebSocket or
// long polling, tarn replays it on a local echo server and the answer travels back. The same
// load sent straight to the local server in the same run is the baseline; the ratio is the
// figure.
//
//   e2e_bench [seconds-per-case [transport [case]]]   (default 2 s, every transport and case)
//
// TARN_BENCH_BINARY picks another tarn binary (an older build, for a before/after table).
// TARN_BENCH_SKIP_DIRECT runs the tunnelled halves only, for a profiler: no ratios then, and
// the relay column also counts the senders and the echo server.
// Besides the ratios it reports, per case, tarn's CPU time per request (from /proc), the
// threads tarn started per 10,000 requests (distinct thread ids seen by sampling its task
// list every millisecond: a lower bound when threads live shorter than that), tarn's peak
// RSS, and the stand-in relay's CPU per request: this process's CPU per tunnelled request
// minus its CPU per direct request (senders and echo server do the same work in both).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "http/http.h"
#include "relay/grpc_endpoint.h"
#include "relay/relay.h"
#include "relay/ws_endpoint.h"
#include "support/http_server.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Figures {
  double rps = 0;
  double p50ms = 0;
  double p99ms = 0;
  long errors = 0;
  long requests = 0;
  double selfCpuUs = 0; // this process (senders, echo server, relay)
  double tarnCpuUs = 0; // the tarn process
};

/// CPU time (user + system) of process `pid` in microseconds.
double procCpuUs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::istringstream in(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14)
      utime = std::atof(field.c_str());
    if (i == 15)
      stime = std::atof(field.c_str());
  }
  return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double selfCpuUs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](timeval t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

long statusKb(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0)
      return std::atol(line.c_str() + key.size() + 1);
  return 0;
}

/// Collects the ids of the threads of `pid` while it runs.
class ThreadSampler {
public:
  /// The threads alive now are sampled before this returns: seen() counts from them.
  explicit ThreadSampler(pid_t pid) : pid_(pid) {
    sample();
    t_ = std::thread([this] { run(); });
  }
  ~ThreadSampler() {
    stop_ = true;
    t_.join();
  }
  std::size_t seen() {
    std::lock_guard lk(mu_);
    return ids_.size();
  }

private:
  void sample() {
    const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
      std::lock_guard lk(mu_);
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
          ids_.insert(std::atol(e->d_name));
      closedir(d);
    }
  }
  void run() {
    while (!stop_) {
      sample();
      std::this_thread::sleep_for(1ms);
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<long> ids_;
  std::thread t_;
};

/// `concurrency` senders, each posting `body` to `url` one request after another for
/// `duration`. Every answer must be 200 with the body echoed.
Figures load(const std::string& url, const std::string& body, int concurrency,
             std::chrono::milliseconds duration, pid_t tarnPid) {
  const double self0 = selfCpuUs(), tarn0 = procCpuUs(tarnPid);
  std::vector<std::vector<double>> lat(concurrency);
  std::atomic<long> errors{0};
  const auto end = Clock::now() + duration;
  std::vector<std::thread> senders;
  for (int k = 0; k < concurrency; ++k) {
    senders.emplace_back([&, k] {
      tarn::http::Request req;
      req.method = "POST";
      req.url = url;
      req.body = body;
      req.sendBody = true;
      req.timeout = 30s;
      req.headers = {{"Content-Type", "application/octet-stream"}};
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        auto res = tarn::http::perform(tarn::Context::Background(), req);
        auto t1 = Clock::now();
        if (!res.ok() || res->status != 200 || res->body != body) {
          ++errors;
          continue;
        }
        lat[k].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  auto start = Clock::now();
  for (auto& t : senders)
    t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat)
    all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.errors = errors;
  f.requests = static_cast<long>(all.size());
  f.selfCpuUs = selfCpuUs() - self0;
  f.tarnCpuUs = procCpuUs(tarnPid) - tarn0;
  if (all.empty())
    return f;
  f.rps = static_cast<double>(all.size()) / secs;
  f.p50ms = all[all.size() / 2];
  f.p99ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

std::string bannerValue(const std::string& out, const std::string& label) {
  std::regex re("  " + label + R"( +: ([^\n]*)\n)");
  std::smatch m;
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

} // namespace

int main(int argc, char** argv) {
  const auto perCase =
      std::chrono::milliseconds(static_cast<long>(1000 * (argc > 1 ? std::atof(argv[1]) : 2.0)));
  const std::string onlyTransport = argc > 2 ? argv[2] : "";
  const std::string onlyCase = argc > 3 ? argv[3] : "";
  const std::string key = "tk_bench_key";

  tarn::testing::HttpServer::Options so;
  so.threads = 8;
  so.recordRequests = false;
  tarn::testing::HttpServer target(so, [](const tarn::testing::RecordedRequest& r) {
    tarn::testing::Reply rep;
    rep.body = r.body;
    return rep;
  });
  const std::string direct = "http://127.0.0.1:" + std::to_string(target.port()) + "/hook";

  tarn::relay::RelayConfig cfg;
  cfg.hub.apiKeys = {key};
  cfg.relayTimeout = 60s;
  cfg.threads = 4;
  if (const char* t = std::getenv("TARN_BENCH_RELAY_THREADS"); t && std::atoi(t) > 0)
    cfg.threads = std::atoi(t);
  tarn::relay::RelayServer relay(cfg);
  tarn::relay::WSEndpoint ws(relay.hub());
  relay.setUpgradeHandler(ws.upgradeHandler());
  if (!relay.start().ok()) {
    std::fprintf(stderr, "relay did not start\n");
    return 1;
  }
  tarn::relay::GrpcEndpoint grpc(relay.hub(), tarn::relay::GrpcEndpointConfig{});
  if (!grpc.start().ok()) {
    std::fprintf(stderr, "relay gRPC endpoint did not start\n");
    return 1;
  }

  struct Case {
    const char* name;
    std::size_t size;
    int concurrency;
  };
  const Case cases[] = {{"1 KiB, c=1", 1024, 1},
                        {"1 KiB, c=64", 1024, 64},
                        {"1 MiB, c=1", 1 << 20, 1},
                        {"1 MiB, c=8", 1 << 20, 8}};
  const char* binEnv = std::getenv("TARN_BENCH_BINARY");
  const bool skipDirect = std::getenv("TARN_BENCH_SKIP_DIRECT") != nullptr;
  const std::string tarnBinary = binEnv && *binEnv ? binEnv : TARN_BINARY;

  std::printf("%-6s %-13s %10s %9s %9s %7s %8s %8s %9s %9s %9s %8s\n", "via", "case", "req/s",
              "p50 ms", "p99 ms", "errors", "x rps", "x p50", "tarn us", "relay us", "thr/10k",
              "peak MB");
  for (const char* transport : {"grpc", "ws", "poll"}) {
    if (!onlyTransport.empty() && onlyTransport != transport)
      continue;
    tarn::testing::ProcessOptions po;
    po.setEnv["HOME"] = "/tmp";
    po.unsetEnv = {"TARN_SERVER_URL", "TARN_API_KEY", "TARN_GRPC_ADDRESS",
                   "http_proxy",      "HTTP_PROXY",   "https_proxy",
                   "HTTPS_PROXY",     "all_proxy",    "ALL_PROXY"};
    tarn::testing::Process tarn(tarnBinary,
                                {"tunnel", "--server", relay.apiUrl(), "--grpc", grpc.address(),
                                 "--transport", transport, "--port", std::to_string(target.port()),
                                 "--inspector-port", "0", "--api-key", key},
                                po);
    if (!tarn.waitForOutput("Press Ctrl+C", 15s)) {
      std::fprintf(stderr, "tarn did not connect over %s:\n%s%s\n", transport, tarn.out().c_str(),
                   tarn.err().c_str());
      return 1;
    }
    // An explicit transport must not have fallen back to another one.
    const std::string out = tarn.out();
    std::smatch over;
    const std::string expected = std::string(transport) == "ws"     ? "websocket"
                                 : std::string(transport) == "poll" ? "http-poll"
                                                                    : transport;
    if (!std::regex_search(out, over, std::regex(R"(Connected \(([^)]*)\))")) ||
        over[1].str() != expected) {
      std::fprintf(stderr, "tarn did not connect over %s:\n%s\n", transport, out.c_str());
      return 1;
    }
    const std::string via = bannerValue(out, "Path URL") + "/hook";
    for (const Case& c : cases) {
      if (std::string(c.name).find(onlyCase) == std::string::npos)
        continue;
      const std::string body(c.size, 'x');
      // Peak RSS per case: reset the high-water mark (Linux 4.0 and later).
      std::ofstream(std::string("/proc/") + std::to_string(tarn.pid()) + "/clear_refs") << "5";
      // Interleave halves so a load change on the machine hits both sides alike.
      const pid_t pid = tarn.pid();
      Figures d1 = skipDirect ? Figures{} : load(direct, body, c.concurrency, perCase / 2, pid);
      std::size_t threads = 0;
      Figures t1, t2, d2;
      {
        ThreadSampler sampler(pid);
        const std::size_t before = sampler.seen();
        t1 = load(via, body, c.concurrency, perCase / 2, pid);
        if (!skipDirect)
          d2 = load(direct, body, c.concurrency, perCase / 2, pid);
        t2 = load(via, body, c.concurrency, perCase / 2, pid);
        threads = sampler.seen() - before;
      }
      auto avg = [](Figures a, const Figures& b) {
        a.rps = (a.rps + b.rps) / 2;
        a.p50ms = (a.p50ms + b.p50ms) / 2;
        a.p99ms = (a.p99ms + b.p99ms) / 2;
        a.errors += b.errors;
        a.requests += b.requests;
        a.selfCpuUs += b.selfCpuUs;
        a.tarnCpuUs += b.tarnCpuUs;
        return a;
      };
      Figures d = avg(d1, d2), t = avg(t1, t2);
      const double n = t.requests > 0 ? static_cast<double>(t.requests) : 1;
      const double nd = d.requests > 0 ? static_cast<double>(d.requests) : 1;
      const double relayUs = t.selfCpuUs / n - d.selfCpuUs / nd;
      std::printf("%-6s %-13s %10.0f %9.2f %9.2f %7ld\n", "direct", c.name, d.rps, d.p50ms, d.p99ms,
                  d.errors);
      std::printf("%-6s %-13s %10.0f %9.2f %9.2f %7ld %8.2f %8.2f %9.0f %9.0f %9.0f %8.1f\n",
                  transport, c.name, t.rps, t.p50ms, t.p99ms, t.errors,
                  d.rps > 0 ? t.rps / d.rps : 0.0, d.p50ms > 0 ? t.p50ms / d.p50ms : 0.0,
                  t.tarnCpuUs / n, relayUs, static_cast<double>(threads) * 10000.0 / n,
                  static_cast<double>(statusKb(pid, "VmHWM")) / 1024.0);
      std::fflush(stdout);
    }
    tarn.signal(SIGINT);
    tarn.wait(10s);
  }
  return 0;
}
