// End-to-end webhook throughput, latency and cost of a running `tarn tunnel`, over gRPC,
// WebSocket and long polling. The stand-in relay runs in this process; by default its hub
// generates the load itself (requests submitted straight into the session, no HTTP ingress in
// front), tarn replays each on a local echo server and the answer travels back. The same
// senders, in the same run, post the same bodies straight to the echo server (the baseline)
// and through one nginx reverse-proxy hop (the reference for what one well-built hop costs).
//
//   e2e_bench [seconds-per-case [transport [case]]]   (default 2 s, every transport and case)
//
// TARN_BENCH_BINARY        another tarn binary than this tree's
// TARN_BENCH_OLD_BINARY    an older tarn, run beside the new one in each case (rows "... old")
// TARN_BENCH_VIA=ingress   senders post to the relay's public ingress instead of the hub
// TARN_BENCH_NGINX         nginx binary (default /usr/sbin/nginx; "off" leaves the hop out)
// TARN_BENCH_NGINX_WORKERS nginx worker processes (default 1)
// TARN_BENCH_SKIP_DIRECT   tunnelled halves only, for a profiler attached to tarn
// TARN_BENCH_RELAY_THREADS the relay's I/O threads (default 4)
//
// Per row: requests per second, p50 and p99, errors (no answer, or not 200) and mismatches
// (200 with another body), the ratios of req/s and p50 to direct, the p50 added over direct,
// the CPU per request of the process under test (tarn, or nginx's master and workers, from
// /proc), this process's own CPU per request (senders, relay, echo server), the most threads
// alive in the process under test, threads it started per 10,000 requests (ids seen by
// sampling its task list every millisecond) and its peak RSS (VmHWM, reset per case).
// Each case runs in two halves per row, the second in reverse order, so a load change on the
// shared machine hits every row alike.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e/harness.h"
#include "http/http.h"
#include "relay/grpc_endpoint.h"
#include "relay/relay.h"
#include "relay/ws_endpoint.h"
#include "support/http_server.h"
#include "support/ports.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using namespace tarn::bench;
using Clock = std::chrono::steady_clock;

/// nginx as a reverse proxy on 127.0.0.1 in front of the echo server, with a config of its
/// own in a temporary directory: keep-alive upstream, bodies kept in memory, no access log.
class NginxHop {
public:
  NginxHop(const std::string& binary, std::uint16_t targetPort, int workers) {
    char tmpl[] = "/tmp/tarn-bench-nginx-XXXXXX";
    if (!mkdtemp(tmpl))
      return;
    dir_ = tmpl;
    // The workers drop root: they must reach the temporary paths nginx makes here.
    ::chmod(dir_.c_str(), 0755);
    port_ = tarn::testing::unusedPort();
    std::ofstream conf(dir_ + "/nginx.conf");
    conf << "daemon off;\nmaster_process on;\nworker_processes " << workers << ";\n"
         << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log warn;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << dir_ << "/body;\n"
         << "  proxy_temp_path " << dir_ << "/proxy;\n"
         << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
         << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
         << "  scgi_temp_path " << dir_
         << "/scgi;\n"
         // 1 MiB bodies stay in memory both ways.
         << "  client_max_body_size 32m;\n  client_body_buffer_size 2m;\n"
         << "  proxy_buffer_size 64k;\n  proxy_buffers 40 64k;\n  proxy_busy_buffers_size 128k;\n"
         << "  proxy_max_temp_file_size 0;\n"
         << "  keepalive_requests 1000000;\n"
         << "  upstream target {\n    server 127.0.0.1:" << targetPort << ";\n"
         << "    keepalive 128;\n    keepalive_requests 1000000;\n  }\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
         << "    location / {\n      proxy_pass http://target;\n"
         << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
         << "    }\n  }\n}\n";
    conf.close();
    process_ = std::make_unique<tarn::testing::Process>(
        binary, std::vector<std::string>{"-p", dir_, "-e", dir_ + "/error.log", "-c",
                                         dir_ + "/nginx.conf"});
    // Ready once it answers; its workers are then running.
    tarn::http::Request probe;
    probe.url = url();
    probe.timeout = 1s;
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      auto res = tarn::http::perform(tarn::Context::background(), probe);
      if (res.ok() && res->status == 200) {
        watched_.pids = {process_->pid()};
        for (pid_t w : childrenOf(process_->pid()))
          watched_.pids.push_back(w);
        return;
      }
    }
    std::fprintf(stderr, "nginx did not answer on 127.0.0.1:%u:\n%s%s\n", port_,
                 process_->err().c_str(), readFile(dir_ + "/error.log").c_str());
  }
  ~NginxHop() {
    if (process_) {
      process_->signal(SIGQUIT);
      process_->wait(10s);
    }
    if (!dir_.empty())
      std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool ready() const { return !watched_.pids.empty(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  const Watched& watched() const { return watched_; }

private:
  std::string dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<tarn::testing::Process> process_;
  Watched watched_;
};

/// A running `tarn tunnel` over one transport and its session in the relay.
struct Tunnel {
  std::string label;
  std::unique_ptr<tarn::testing::Process> process;
  tarn::relay::SessionPtr session;
  std::string pathUrl;
};

std::optional<Tunnel> startTunnel(const std::string& label, const std::string& binary,
                                  const std::string& transport, const std::string& key,
                                  tarn::relay::RelayServer& relay, tarn::relay::GrpcEndpoint& grpc,
                                  std::uint16_t targetPort, std::uint16_t inspectorPort = 0) {
  std::set<std::string> earlier; // sessions of this key that an earlier run left behind
  for (const auto& rec : relay.hub().sessionsOfKey(key))
    earlier.insert(rec.sessionId);
  tarn::testing::ProcessOptions po = tarnProcessOptions();
  Tunnel t;
  t.label = label;
  t.process = std::make_unique<tarn::testing::Process>(
      binary,
      std::vector<std::string>{"tunnel", "--server", relay.apiUrl(), "--grpc", grpc.address(),
                               "--transport", transport, "--port", std::to_string(targetPort),
                               "--inspector-port", std::to_string(inspectorPort), "--api-key", key},
      po);
  if (!t.process->waitForOutput("Press Ctrl+C", 15s)) {
    std::fprintf(stderr, "%s did not connect over %s:\n%s%s\n", label.c_str(), transport.c_str(),
                 t.process->out().c_str(), t.process->err().c_str());
    return std::nullopt;
  }
  // An explicit transport must not have fallen back to another one.
  const std::string out = t.process->out();
  std::smatch over;
  if (!std::regex_search(out, over, std::regex(R"(Connected \(([^)]*)\))")) ||
      over[1].str() != expectedTransport(transport)) {
    std::fprintf(stderr, "%s did not connect over %s:\n%s\n", label.c_str(), transport.c_str(),
                 out.c_str());
    return std::nullopt;
  }
  for (const auto& rec : relay.hub().sessionsOfKey(key))
    if (rec.transport == expectedTransport(transport) && !earlier.count(rec.sessionId))
      if (auto s = relay.hub().find(rec.sessionId); s && !s->ended()) {
        t.session = s;
        t.pathUrl = rec.pathUrl;
      }
  if (!t.session) {
    std::fprintf(stderr, "the relay holds no %s session of %s\n", transport.c_str(), label.c_str());
    return std::nullopt;
  }
  return t;
}

void stopTunnel(Tunnel& t) {
  t.process->signal(SIGINT);
  t.process->wait(10s);
}

void printHeader() {
  std::printf(
      "| via | case | req/s | p50 ms | p99 ms | errors | mismatches | x rps | x p50 | "
      "+p50 µs | CPU µs/req | switches/req | bench µs/req | threads | new thr/10k | peak MB |\n"
      "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
}

void printRow(const std::string& via, const char* name, const Figures& f, const Figures* direct,
              bool watched, double peakMb) {
  const double n = f.requests > 0 ? static_cast<double>(f.requests) : 1;
  std::printf("| %s | %s | %.0f | %.3f | %.3f | %ld | %ld |", via.c_str(), name, f.rps, f.p50ms,
              f.p99ms, f.errors, f.mismatches);
  if (direct && direct->rps > 0 && direct->p50ms > 0)
    std::printf(" %.2f | %.2f | %.0f |", f.rps / direct->rps, f.p50ms / direct->p50ms,
                (f.p50ms - direct->p50ms) * 1000.0);
  else
    std::printf(" | | |");
  std::printf(" ");
  if (watched)
    std::printf("%.1f | %.1f", f.watchedCpuUs / n, f.watchedSwitches / n);
  else
    std::printf(" | ");
  std::printf(" | %.1f | ", f.selfCpuUs / n);
  if (watched)
    std::printf("%zu | %.0f | %.1f", f.mostThreads,
                static_cast<double>(f.startedThreads) * 10000.0 / n, peakMb);
  else
    std::printf(" | | ");
  std::printf(" |\n");
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  const auto perCase =
      std::chrono::milliseconds(static_cast<long>(1000 * (argc > 1 ? std::atof(argv[1]) : 2.0)));
  const std::string onlyTransport = argc > 2 ? argv[2] : "";
  const std::string onlyCase = argc > 3 ? argv[3] : "";
  const std::string newKey = "tk_bench_new", oldKey = "tk_bench_old";
  const std::string newBinary = env("TARN_BENCH_BINARY", TARN_BINARY);
  const std::string oldBinary = env("TARN_BENCH_OLD_BINARY");
  const bool viaIngress = env("TARN_BENCH_VIA") == "ingress";
  const bool skipDirect = !env("TARN_BENCH_SKIP_DIRECT").empty();
  std::string nginxBinary = env("TARN_BENCH_NGINX", "/usr/sbin/nginx");
  if (nginxBinary == "off" || skipDirect || ::access(nginxBinary.c_str(), X_OK) != 0)
    nginxBinary.clear();
  const int nginxWorkers = std::max(1, std::atoi(env("TARN_BENCH_NGINX_WORKERS", "1").c_str()));

  const auto echo = echoServer();
  tarn::testing::HttpServer& target = *echo;
  const std::string directUrl = "http://127.0.0.1:" + std::to_string(target.port()) + "/hook";

  tarn::relay::RelayConfig cfg;
  cfg.hub.apiKeys = {newKey, oldKey};
  cfg.relayTimeout = 60s;
  cfg.threads = std::max(1, std::atoi(env("TARN_BENCH_RELAY_THREADS", "4").c_str()));
  InProcessRelay stand(cfg);
  if (!stand.start())
    return 1;
  tarn::relay::RelayServer& relay = stand.relay;
  tarn::relay::GrpcEndpoint& grpc = *stand.grpc;
  const std::string ingressHost = stand.ingressHost();

  std::unique_ptr<NginxHop> nginx;
  if (!nginxBinary.empty()) {
    nginx = std::make_unique<NginxHop>(nginxBinary, target.port(), nginxWorkers);
    if (!nginx->ready())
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

  std::printf("%s, load average %s\nnew: %s\nold: %s\n", utcNow().c_str(), loadAverage().c_str(),
              versionOf(newBinary).c_str(),
              oldBinary.empty() ? "(none)" : versionOf(oldBinary).c_str());
  std::printf("load from the %s; nginx: %s\n\n",
              viaIngress ? "relay's HTTP ingress" : "relay's hub (no ingress hop)",
              nginx ? (std::to_string(nginxWorkers) + " worker(s)").c_str() : "off");
  printHeader();
  std::vector<std::string> notes;
  for (const std::string transport : {"grpc", "ws", "poll"}) {
    if (!onlyTransport.empty() && onlyTransport != transport)
      continue;
    std::vector<Tunnel> tunnels;
    if (!oldBinary.empty()) {
      auto t =
          startTunnel(transport + " old", oldBinary, transport, oldKey, relay, grpc, target.port());
      if (!t)
        return 1;
      tunnels.push_back(std::move(*t));
    }
    {
      auto t = startTunnel(transport, newBinary, transport, newKey, relay, grpc, target.port());
      if (!t)
        return 1;
      tunnels.push_back(std::move(*t));
    }

    struct Row {
      std::string via;
      ExchangeFactory make;
      Watched watched;
      const Tunnel* tunnel = nullptr;
    };
    std::vector<Row> rows;
    if (!skipDirect)
      rows.push_back({"direct", httpPost(directUrl), {}, nullptr});
    if (nginx)
      rows.push_back({"nginx", httpPost(nginx->url()), nginx->watched(), nullptr});
    for (const Tunnel& t : tunnels)
      rows.push_back({t.label,
                      viaIngress ? httpPost(t.pathUrl + "/hook")
                                 : hubSubmit(relay.hub(), t.session, ingressHost),
                      Watched{{t.process->pid()}}, &t});

    for (const Case& c : cases) {
      if (std::string(c.name).find(onlyCase) == std::string::npos)
        continue;
      const std::string body(c.size, 'x');
      for (const Row& r : rows)
        r.watched.resetPeak();
      std::vector<Figures> halves(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i)
        halves[i] = load(rows[i].make, body, c.concurrency, perCase / 2, rows[i].watched);
      for (std::size_t i = rows.size(); i-- > 0;)
        halves[i] = combine(halves[i],
                            load(rows[i].make, body, c.concurrency, perCase / 2, rows[i].watched));
      const Figures* direct = skipDirect ? nullptr : &halves[0];
      for (std::size_t i = 0; i < rows.size(); ++i)
        printRow(rows[i].via, c.name, halves[i], i == 0 ? nullptr : direct,
                 !rows[i].watched.pids.empty(), rows[i].watched.peakMb());
    }
    for (Tunnel& t : tunnels) {
      const auto names = threadNames(t.process->pid());
      notes.push_back(t.label + ", inspector off: " + std::to_string(names.size()) + " now (" +
                      joinNames(names) + ")");
      stopTunnel(t);
    }

    // The thread count with the inspector on: a short 1 KiB load with the page open.
    if (transport == "poll")
      continue;
    std::vector<std::pair<std::string, std::string>> binaries;
    if (!oldBinary.empty())
      binaries.emplace_back(transport + " old", oldBinary);
    binaries.emplace_back(transport, newBinary);
    for (const auto& [label, binary] : binaries) {
      const std::uint16_t inspectorPort = tarn::testing::unusedPort();
      auto t = startTunnel(label, binary, transport, label.ends_with("old") ? oldKey : newKey,
                           relay, grpc, target.port(), inspectorPort);
      if (!t)
        return 1;
      tarn::http::Request page;
      page.url = "http://127.0.0.1:" + std::to_string(inspectorPort) + "/";
      page.timeout = 5s;
      const bool pageOk = [&] {
        auto res = tarn::http::perform(tarn::Context::background(), page);
        return res.ok() && res->status == 200;
      }();
      Figures f = load(hubSubmit(relay.hub(), t->session, ingressHost), std::string(1024, 'x'), 1,
                       1s, Watched{{t->process->pid()}});
      notes.push_back(label + ", inspector on" + (pageOk ? "" : " (page did not load)") + ": " +
                      std::to_string(f.mostThreads) + " at most under load; now (" +
                      joinNames(threadNames(t->process->pid())) + ")");
      stopTunnel(*t);
    }
  }
  std::printf("\nload average at the end %s\n", loadAverage().c_str());
  std::printf("\nthreads of each session under load (names now):\n");
  for (const auto& n : notes)
    std::printf("- %s\n", n.c_str());
  return 0;
}
