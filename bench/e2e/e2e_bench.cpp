// End-to-end webhook throughput and latency: a sender posts to the stand-in relay's public
// ingress, the relay hands each request to a running `tarn tunnel` over gRPC, WebSocket or
// long polling, tarn replays it on a local echo server and the answer travels back. The same
// load sent straight to the local server in the same run is the baseline; the ratio is the
// figure.
//
//   e2e_bench [seconds-per-case [transport [case]]]   (default 2 s, every transport and case)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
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
};

/// `concurrency` senders, each posting `body` to `url` one request after another for
/// `duration`. Every answer must be 200 with the body echoed.
Figures load(const std::string& url, const std::string& body, int concurrency,
             std::chrono::milliseconds duration) {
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
        if (!res.ok() || res->status != 200 || res->body.size() != body.size()) {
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

  std::printf("%-6s %-13s %10s %9s %9s %7s %8s\n", "via", "case", "req/s", "p50 ms", "p99 ms",
              "errors", "x direct");
  for (const char* transport : {"grpc", "ws", "poll"}) {
    if (!onlyTransport.empty() && onlyTransport != transport)
      continue;
    tarn::testing::ProcessOptions po;
    po.set_env["HOME"] = "/tmp";
    po.unset_env = {"TARN_SERVER_URL", "TARN_API_KEY", "TARN_GRPC_ADDRESS",
                    "http_proxy",      "HTTP_PROXY",   "https_proxy",
                    "HTTPS_PROXY",     "all_proxy",    "ALL_PROXY"};
    tarn::testing::Process tarn(TARN_BINARY,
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
      // Interleave halves so a load change on the machine hits both sides alike.
      Figures d1 = load(direct, body, c.concurrency, perCase / 2);
      Figures t1 = load(via, body, c.concurrency, perCase / 2);
      Figures d2 = load(direct, body, c.concurrency, perCase / 2);
      Figures t2 = load(via, body, c.concurrency, perCase / 2);
      auto avg = [](Figures a, const Figures& b) {
        a.rps = (a.rps + b.rps) / 2;
        a.p50ms = (a.p50ms + b.p50ms) / 2;
        a.p99ms = (a.p99ms + b.p99ms) / 2;
        a.errors += b.errors;
        return a;
      };
      Figures d = avg(d1, d2), t = avg(t1, t2);
      std::printf("%-6s %-13s %10.0f %9.2f %9.2f %7ld %8s\n", "direct", c.name, d.rps, d.p50ms,
                  d.p99ms, d.errors, "");
      std::printf("%-6s %-13s %10.0f %9.2f %9.2f %7ld %8.2f\n", transport, c.name, t.rps, t.p50ms,
                  t.p99ms, t.errors, d.rps > 0 ? t.rps / d.rps : 0.0);
      std::fflush(stdout);
    }
    tarn.signal(SIGINT);
    tarn.wait(10s);
  }
  return 0;
}
