#pragma once
// What the end-to-end benchmarks share: senders that post bodies over HTTP or submit them
// straight into a relay session, one exchange after another, and the figures of the process
// under test read from /proc (CPU, threads, peak RSS).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "http/http.h"
#include "relay/grpc_endpoint.h"
#include "relay/hub.h"
#include "relay/relay.h"
#include "relay/ws_endpoint.h"
#include "support/http_server.h"
#include "support/process.h"

namespace tarn::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Bound of one exchange: a request without an answer by then counts as an error.
inline constexpr auto kExchangeTimeout = 30s;

inline std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

/// CPU time (user + system) of process `pid` in microseconds.
inline double procCpuUs(pid_t pid) {
  const std::string all = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = all.rfind(')');
  if (close == std::string::npos || close + 2 > all.size())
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

inline pid_t parentOf(pid_t pid) {
  const std::string all = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = all.rfind(')');
  if (close == std::string::npos || close + 2 > all.size())
    return 0;
  std::istringstream in(all.substr(close + 2));
  std::string state;
  long ppid = 0;
  in >> state >> ppid;
  return static_cast<pid_t>(ppid);
}

/// The processes whose parent is `pid` (nginx's workers).
inline std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t p = static_cast<pid_t>(std::atol(e->d_name));
      if (p > 0 && parentOf(p) == pid)
        out.push_back(p);
    }
    closedir(d);
  }
  return out;
}

inline double selfCpuUs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](timeval t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

inline long statusKb(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0)
      return std::atol(line.c_str() + key.size() + 1);
  return 0;
}

/// The processes a row measures: tarn, or nginx's master and its workers; none for direct.
struct Watched {
  std::vector<pid_t> pids;

  double cpuUs() const {
    double sum = 0;
    for (pid_t p : pids)
      sum += procCpuUs(p);
    return sum;
  }
  /// Context switches (voluntary and not) of every thread: a request that crosses threads
  /// pays a wake-up at each crossing, which is most of what c=1 latency is made of.
  double switches() const {
    double sum = 0;
    for (pid_t p : pids) {
      const std::string dir = "/proc/" + std::to_string(p) + "/task";
      if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
          if (e->d_name[0] == '.')
            continue;
          std::istringstream in(readFile(dir + "/" + e->d_name + "/status"));
          std::string line;
          while (std::getline(in, line))
            if (line.find("ctxt_switches:") != std::string::npos)
              sum += std::atof(line.c_str() + line.find(':') + 1);
        }
        closedir(d);
      }
    }
    return sum;
  }
  double peakMb() const {
    long kb = 0;
    for (pid_t p : pids)
      kb += statusKb(p, "VmHWM");
    return static_cast<double>(kb) / 1024.0;
  }
  // Resets the RSS high-water mark (Linux 4.0 and later).
  void resetPeak() const {
    for (pid_t p : pids)
      std::ofstream("/proc/" + std::to_string(p) + "/clear_refs") << "5";
  }
};

/// The names of the threads of `pid` now, one entry per thread, sorted.
inline std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') {
        std::string comm = readFile(dir + "/" + e->d_name + "/comm");
        while (!comm.empty() && comm.back() == '\n')
          comm.pop_back();
        names.push_back(comm);
      }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string joinNames(const std::vector<std::string>& names) {
  // Sorted names: a run of one name is written once with its count ("tarn-ws-io x16").
  std::string out;
  for (std::size_t i = 0; i < names.size();) {
    std::size_t j = i;
    while (j < names.size() && names[j] == names[i])
      ++j;
    out += (out.empty() ? "" : ", ") + names[i];
    if (j - i > 1)
      out += " x" + std::to_string(j - i);
    i = j;
  }
  return out;
}

/// Samples the threads of the watched processes every millisecond while it lives: the ids
/// seen (a lower bound when threads live shorter than that) and the most alive at once.
class ThreadSampler {
public:
  /// The threads alive now are sampled before this returns: started() counts from them.
  explicit ThreadSampler(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    sample();
    before_ = ids_.size();
    if (!pids_.empty())
      t_ = std::thread([this] { run(); });
  }
  ~ThreadSampler() {
    stop_ = true;
    if (t_.joinable())
      t_.join();
  }
  std::size_t started() {
    std::lock_guard lk(mu_);
    return ids_.size() - before_;
  }
  std::size_t most() {
    std::lock_guard lk(mu_);
    return most_;
  }

private:
  void sample() {
    std::size_t alive = 0;
    std::lock_guard lk(mu_);
    for (pid_t pid : pids_) {
      const std::string dir = "/proc/" + std::to_string(pid) + "/task";
      if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
          if (e->d_name[0] != '.') {
            ids_.insert(std::atol(e->d_name));
            ++alive;
          }
        closedir(d);
      }
    }
    most_ = std::max(most_, alive);
  }
  void run() {
    while (!stop_) {
      sample();
      std::this_thread::sleep_for(1ms);
    }
  }
  std::vector<pid_t> pids_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<long> ids_;
  std::size_t before_ = 0;
  std::size_t most_ = 0;
  std::thread t_;
};

enum class Outcome { Ok, Error, Mismatch };

/// One sender's way of getting an answer for a body; called on that sender's thread only.
using Exchange = std::function<Outcome(const std::string& body)>;
/// Makes a sender's Exchange (each sender keeps its own request state).
using ExchangeFactory = std::function<Exchange()>;

/// Posts each body to `url` over HTTP/1.1 (a kept-alive connection per sender).
inline ExchangeFactory httpPost(std::string url) {
  return [url] {
    auto req = std::make_shared<tarn::http::Request>();
    req->method = "POST";
    req->url = url;
    req->sendBody = true;
    req->timeout = kExchangeTimeout;
    req->headers = {{"Content-Type", "application/octet-stream"}};
    return Exchange([req](const std::string& body) {
      req->body = body;
      auto res = tarn::http::perform(tarn::Context::background(), *req);
      if (!res.ok() || res->status != 200)
        return Outcome::Error;
      return res->body == body ? Outcome::Ok : Outcome::Mismatch;
    });
  };
}

/// Submits each body straight into the relay's session, as its ingress would after reading
/// the request: the load comes from the relay itself.
inline ExchangeFactory hubSubmit(tarn::relay::Hub& hub, tarn::relay::SessionPtr session,
                                 std::string host) {
  return [&hub, session, host] {
    return Exchange([&hub, session, host](const std::string& body) {
      tarn::relay::RelayedRequest rr;
      rr.method = "POST";
      rr.path = "/hook";
      rr.headers = {{"Accept", "*/*"},
                    {"Content-Length", std::to_string(body.size())},
                    {"Content-Type", "application/octet-stream"},
                    {"Host", host}};
      rr.rawBody = body;
      auto answer = std::make_shared<std::promise<std::optional<tarn::relay::RelayedResponse>>>();
      auto ready = answer->get_future();
      const std::string id = hub.submit(session, std::move(rr),
                                        [answer](std::optional<tarn::relay::RelayedResponse> r) {
                                          answer->set_value(std::move(r));
                                        });
      if (ready.wait_for(kExchangeTimeout) != std::future_status::ready) {
        if (hub.abandon(session, id))
          return Outcome::Error;
        ready.wait(); // the answer was already on its way: it sets the promise now
      }
      auto r = ready.get();
      if (!r || r->statusCode != 200)
        return Outcome::Error;
      return r->rawBody == body ? Outcome::Ok : Outcome::Mismatch;
    });
  };
}

struct Figures {
  double rps = 0;
  double p50ms = 0;
  double p99ms = 0;
  long errors = 0;
  long mismatches = 0;
  long requests = 0;
  double selfCpuUs = 0;    // this process (senders, relay, echo server)
  double watchedCpuUs = 0; // the process under test
  double watchedSwitches = 0;
  std::size_t mostThreads = 0;
  std::size_t startedThreads = 0;
};

/// `concurrency` senders, each sending `body` one exchange after another for `duration`.
inline Figures load(const ExchangeFactory& make, const std::string& body, int concurrency,
                    std::chrono::milliseconds duration, const Watched& watched) {
  ThreadSampler sampler(watched.pids);
  const double self0 = selfCpuUs(), watched0 = watched.cpuUs(), switches0 = watched.switches();
  std::vector<std::vector<double>> lat(concurrency);
  std::atomic<long> errors{0}, mismatches{0};
  const auto end = Clock::now() + duration;
  std::vector<std::thread> senders;
  for (int k = 0; k < concurrency; ++k) {
    senders.emplace_back([&, k] {
      Exchange exchange = make();
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        const Outcome o = exchange(body);
        auto t1 = Clock::now();
        if (o == Outcome::Error)
          ++errors;
        else if (o == Outcome::Mismatch)
          ++mismatches;
        else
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
  f.mismatches = mismatches;
  f.requests = static_cast<long>(all.size());
  f.selfCpuUs = selfCpuUs() - self0;
  f.watchedCpuUs = watched.cpuUs() - watched0;
  f.watchedSwitches = watched.switches() - switches0;
  f.mostThreads = sampler.most();
  f.startedThreads = sampler.started();
  if (all.empty())
    return f;
  f.rps = static_cast<double>(all.size()) / secs;
  f.p50ms = all[all.size() / 2];
  f.p99ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

inline Figures combine(Figures a, const Figures& b) {
  a.rps = (a.rps + b.rps) / 2;
  a.p50ms = (a.p50ms + b.p50ms) / 2;
  a.p99ms = (a.p99ms + b.p99ms) / 2;
  a.errors += b.errors;
  a.mismatches += b.mismatches;
  a.requests += b.requests;
  a.selfCpuUs += b.selfCpuUs;
  a.watchedCpuUs += b.watchedCpuUs;
  a.watchedSwitches += b.watchedSwitches;
  a.mostThreads = std::max(a.mostThreads, b.mostThreads);
  a.startedThreads += b.startedThreads;
  return a;
}

inline std::string expectedTransport(const std::string& transport) {
  return transport == "ws" ? "websocket" : transport == "poll" ? "http-poll" : transport;
}

/// The local target of both benchmarks: every body echoed back with 200, on 8 threads,
/// nothing recorded.
inline std::unique_ptr<tarn::testing::HttpServer> echoServer() {
  tarn::testing::HttpServer::Options so;
  so.threads = 8;
  so.recordRequests = false;
  return std::make_unique<tarn::testing::HttpServer>(so,
                                                     [](const tarn::testing::RecordedRequest& r) {
                                                       tarn::testing::Reply rep;
                                                       rep.body = r.body;
                                                       return rep;
                                                     });
}

/// The stand-in relay in this process with its WebSocket and gRPC endpoints, the load
/// generator of both benchmarks.
struct InProcessRelay {
  explicit InProcessRelay(const tarn::relay::RelayConfig& cfg) : relay(cfg), ws(relay.hub()) {
    relay.setUpgradeHandler(ws.upgradeHandler());
  }
  /// False, with a line on standard error, when either listener did not start.
  bool start() {
    if (!relay.start().ok()) {
      std::fprintf(stderr, "relay did not start\n");
      return false;
    }
    grpc =
        std::make_unique<tarn::relay::GrpcEndpoint>(relay.hub(), tarn::relay::GrpcEndpointConfig{});
    if (!grpc->start().ok()) {
      std::fprintf(stderr, "relay gRPC endpoint did not start\n");
      return false;
    }
    return true;
  }
  /// host:port of the public ingress, as a relayed request's Host names it.
  std::string ingressHost() const {
    return relay.ingressUrl().substr(std::string("http://").size());
  }

  tarn::relay::RelayServer relay;
  tarn::relay::WsEndpoint ws;
  std::unique_ptr<tarn::relay::GrpcEndpoint> grpc; // set by start()
};

/// How a benchmark starts tarn: a home of no one's saved login, and nothing from the
/// caller's environment that would point it at another relay or through a proxy.
inline tarn::testing::ProcessOptions tarnProcessOptions() {
  tarn::testing::ProcessOptions po;
  po.setEnv["HOME"] = "/tmp";
  po.unsetEnv = {"TARN_SERVER_URL", "TARN_API_KEY", "TARN_GRPC_ADDRESS", "TARN_RECONNECT",
                 "http_proxy",      "HTTP_PROXY",   "https_proxy",       "HTTPS_PROXY",
                 "all_proxy",       "ALL_PROXY"};
  return po;
}

inline std::string env(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

/// The first three fields of /proc/loadavg: the machine is shared, so every run records it.
inline std::string loadAverage() {
  std::istringstream in(readFile("/proc/loadavg"));
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

/// What `binary version` prints, for the record of which build ran.
inline std::string versionOf(const std::string& binary) {
  auto r = tarn::testing::runProcess(binary, {"version"}, {}, std::chrono::seconds(10));
  std::string v = r.out;
  while (!v.empty() && v.back() == '\n')
    v.pop_back();
  return v;
}

/// The date and time now in UTC, as in the benchmark READMEs.
inline std::string utcNow() {
  const std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
  return buf;
}

} // namespace tarn::bench
