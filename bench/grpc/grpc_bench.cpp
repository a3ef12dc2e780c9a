// Figures for the gRPC transport:
//  - idle resident memory (RSS, and PSS, which charges shared library pages pro rata) and
//    thread count of a `tarn tunnel` process, per transport;
//  - requests per second through the relay's ingress, the tunnel and back, per transport,
//    with the answer made in-process (no local target) so the tunnel is what is measured.
// Run from a release build: grpc_bench [requests]

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "relay/grpc_endpoint.h"
#include "relay/relay.h"
#include "relay/ws_endpoint.h"
#include "support/process.h"
#include "transport/transport.h"

namespace {

using namespace std::chrono_literals;
// The relay accepts this key, and both the child process and the in-process client present it.
const std::string kKey = "bench-key";

struct Footprint {
  // -1 marks a figure that was not found, here and in the fields below.
  long rssKb = -1;
  long pssKb = -1;
  long anonKb = -1; // PSS of anonymous memory: what is the process's own
  long threads = -1;
};

// The name must include its colon, or "Pss" would also match the "Pss_Anon:" line. For "Pss:
// 5120 kB", stol skips the blanks and stops at the unit, giving 5120; other lines give -1.
long kbField(const std::string& line, const char* name) {
  const std::string n(name);
  return line.rfind(n, 0) == 0 ? std::stol(line.substr(n.size())) : -1;
}

// Reads two files of the live process, so it has to be called before the process is told to stop.
Footprint footprintOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Footprint f;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      f.rssKb = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0)
      f.threads = std::stol(line.substr(8));
  }
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  while (std::getline(rollup, line)) {
    // The test for v >= 0 keeps the many lines that do not match from overwriting a value already
    // found.
    if (long v = kbField(line, "Pss:"); v >= 0)
      f.pssKb = v;
    if (long v = kbField(line, "Pss_Anon:"); v >= 0)
      f.anonKb = v;
  }
  return f;
}

void idleFootprint(tarn::relay::RelayServer& relay, tarn::relay::GrpcEndpoint& grpc,
                   const std::string& transport) {
  tarn::testing::ProcessOptions o;
  o.setEnv["HOME"] = "/tmp";
  // Removed so that relay settings or proxies of the calling shell do not reach the child; its
  // addresses come from the arguments below.
  o.unsetEnv = {"TARN_SERVER_URL", "TARN_API_KEY", "TARN_GRPC_ADDRESS", "http_proxy", "HTTP_PROXY",
                 "https_proxy",     "HTTPS_PROXY",  "all_proxy",         "ALL_PROXY"};
  // Port 1 needs no listener, as no request is sent while the process is idle.
  tarn::testing::Process p(TARN_BINARY,
                           {"tunnel", "--server", relay.apiUrl(), "--grpc", grpc.address(),
                            "--transport", transport, "--port", "1", "--inspector-port", "0",
                            "--api-key", kKey},
                           o);
  if (!p.waitForOutput("Press Ctrl+C", 15s)) {
    std::printf("idle %-5s: did not connect: %s\n", transport.c_str(), p.err().c_str());
    return;
  }
  std::this_thread::sleep_for(2s); // settle: keep-alive timers armed, start-up buffers freed
  Footprint f = footprintOf(p.pid());
  std::smatch m;
  // A named copy is required: the match results point into this string and are read after the
  // search.
  const std::string out = p.out();
  // Takes the text between the brackets, so "Connected (ws)" gives "ws". Printed beside the
  // requested transport, it shows which one was really in use.
  const std::string over =
      std::regex_search(out, m, std::regex(R"(Connected \(([^)]*)\))")) ? m[1].str() : "?";
  std::printf("idle %-5s: RSS %6.2f MB, PSS %5.2f MB (anonymous %5.2f MB), %ld threads (over %s)\n",
              transport.c_str(), f.rssKb / 1024.0, f.pssKb / 1024.0, f.anonKb / 1024.0, f.threads,
              over.c_str());
  p.signal(SIGINT);
  p.wait(10s);
}

// The relay, the tunnel client and the HTTP senders all live in this process. A worker posts to
// the session's public URL, the request crosses the tunnel to OnRequest, and the echoed body
// returns the same way.
void throughput(tarn::relay::RelayServer& relay, tarn::relay::GrpcEndpoint& grpc,
                const std::string& transport, std::size_t bodySize, int requests, int workers) {
  tarn::transport::Options o;
  o.APIKey = kKey;
  o.ServerURL = relay.apiUrl();
  o.GRPCAddress = grpc.address();
  o.Mode = "tunnel";
  o.LocalTarget = "http://127.0.0.1:1";
  o.Preference = transport;
  // Echoing the body makes the traffic equal in both directions, which the "each way" figure
  // relies on. The request ID is carried over into the answer.
  o.OnRequest = [](const tarn::Context&, tarn::IncomingRequest in) {
    tarn::ForwardResult r;
    r.RequestID = in.RequestID;
    r.StatusCode = 200;
    r.Headers = tarn::HeaderMap{};
    r.RawBody = std::move(in.RawBody);
    return r;
  };
  auto t = tarn::transport::ConnectWithFallback(tarn::Context::background(), o);
  if (!t.ok()) {
    std::printf("%-5s: cannot connect: %s\n", transport.c_str(), t.error().text.c_str());
    return;
  }
  const std::string url = (*t)->Session().PathURL + "/bench";
  const std::string over = (*t)->Session().Transport;
  const std::string body(bodySize, 'b');
  std::atomic<int> next{0}, failed{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      // Each increment claims one request, so workers share the load as they become free and
      // exactly `requests` are sent. With 2000 requests and 8 workers, the counter ends at 2008,
      // as each worker draws one number too many before stopping.
      while (next++ < requests) {
        tarn::http::Request req;
        req.method = "POST";
        req.url = url;
        req.body = body;
        req.sendBody = true;
        req.timeout = 30s;
        auto r = tarn::http::perform(tarn::Context::background(), req);
        // Failed requests stay in the rate, so a figure is only meaningful next to its failure
        // count.
        if (!r.ok() || r->status != 200 || r->body.size() != bodySize)
          ++failed;
      }
    });
  for (auto& th : pool)
    th.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // MB means 10^6 bytes: 1000 req/s of 1024 bytes prints as 1.0 MB/s.
  std::printf("%-5s body %7zu B, %d workers: %8.0f req/s, %7.1f MB/s each way (%d failed, over "
              "%s)\n",
              transport.c_str(), bodySize, workers, requests / secs,
              requests * static_cast<double>(bodySize) / secs / 1e6, failed.load(), over.c_str());
  (void)(*t)->Close();
}

} // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  tarn::relay::RelayConfig cfg;
  cfg.hub.apiKeys = {kKey};
  tarn::relay::RelayServer relay(cfg);
  // Both endpoints work on the relay's hub, so they are declared after the relay and destroyed
  // before it. The upgrade handler is installed before start, so the first connection already
  // finds it.
  tarn::relay::WsEndpoint ws(relay.hub());
  relay.setUpgradeHandler(ws.upgradeHandler());
  if (!relay.start().ok())
    return 1;
  tarn::relay::GrpcEndpoint grpc(relay.hub(), {});
  if (!grpc.start().ok())
    return 1;

  for (const char* tr : {"grpc", "ws", "poll"})
    idleFootprint(relay, grpc, tr);
  for (const char* tr : {"grpc", "ws", "poll"}) {
    throughput(relay, grpc, tr, 1024, requests, 8);
    // A tenth of the requests, as each body is 256 times larger: 2000 becomes 200, still about 52
    // MB each way against 2 MB for the small bodies.
    throughput(relay, grpc, tr, 256 << 10, requests / 10, 8);
  }
  return 0;
}
