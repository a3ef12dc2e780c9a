// ForwardRaw against a plain libcurl easy-handle loop, same requests, same local keep-alive
// target, in one run: requests per second and latency percentiles, plus the number of
// connections the target saw. The two clients take turns in short slices so that a change
// of machine load during the run affects both alike.
//
//   forwarder_bench [seconds-per-case [threads bytes]]   (default 2 s, every case)

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "forwarder/forwarder.h"
#include "support/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarn::testing::HttpServer;

// Each client gets the full time of a case, cut into this many turns: at 2 s a turn lasts 0.25 s,
// and a case with three clients takes about 6 s plus warm-up.
constexpr int kSlices = 8;

struct Case {
  int threads;
  std::size_t bodyBytes;
};

/// Latencies and failures accumulated over all slices of one client.
struct Tally {
  // Microseconds, one entry per call whether it succeeded or not, so the size of this vector is
  // also the request count.
  std::vector<double> latUs;
  // Wall time summed over the slices, not multiplied by the number of threads.
  double seconds = 0;
  std::size_t failures = 0;
};

// Each client starts a target of its own, so the connection count belongs to that client alone.
// The reply body is as long as the request body, which is what the clients check to spot a
// truncated answer.
std::unique_ptr<HttpServer> startTarget(std::size_t bodyBytes) {
  HttpServer::Options opts;
  opts.threads = 8;
  opts.recordBodies = false;
  opts.recordRequests = false;
  auto server = std::make_unique<HttpServer>(opts);
  tarn::testing::Reply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body.assign(bodyBytes, 'r');
  server->setReply(reply);
  return server;
}

/// Runs `one(threadIndex)` in `threads` threads for `duration`, adding to `tally`.
template <class F>
void drive(int threads, std::chrono::duration<double> duration, Tally& tally, F& one) {
  // One latency list per thread lets the workers append without a lock. The outer vector must keep
  // its size while they run.
  std::vector<std::vector<double>> lat(threads);
  std::atomic<std::size_t> failures{0};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(duration);
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      // The deadline is tested only before a call, so a call begun at 249 ms of a 250 ms slice
      // still runs to its end.
      while (Clock::now() < end) {
        const auto a = Clock::now();
        // All threads share the one client object, so its call operator must bear concurrent use;
        // the index lets a client keep state per thread.
        if (!one(t))
          ++failures;
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      }
    });
  for (auto& th : pool)
    th.join();
  // Read after the joins so that calls running past the deadline are paid for in time as well as
  // counted as requests.
  tally.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  tally.failures += failures.load();
  for (auto& v : lat)
    tally.latUs.insert(tally.latUs.end(), v.begin(), v.end());
}

// Shared by all threads without a lock: a call builds its request locally and only reads the
// strings and sizes held here.
class ForwardRawClient {
public:
  explicit ForwardRawClient(std::size_t bodyBytes)
      : server_(startTarget(bodyBytes)), target_(server_->url() + "/base"), body_(bodyBytes, 'q'),
        bytes_(bodyBytes) {}

  bool operator()(int) {
    tarn::IncomingRequest req;
    req.RequestID = "req";
    req.Method = "POST";
    req.Path = "/hooks/orders";
    req.QueryString = "a=1";
    req.Headers = tarn::HeaderMap{{"content-type", "application/json"},
                                             {"x-webhook-id", "evt_0123456789"},
                                             {"user-agent", "sender/1.0"}};
    // A fresh copy per call, because the request is moved away below. The copy falls inside the
    // measured latency, which matters most with 1 MiB bodies.
    req.RawBody = body_;
    auto res = tarn::forwarder::ForwardRaw(ctx_, target_, std::move(req));
    return res.StatusCode == 200 && res.RawBody.size() == bytes_;
  }
  int connections() const { return server_->connectionCount(); }

private:
  // Must stay declared before target_, whose initialiser asks the running server for its URL.
  std::unique_ptr<HttpServer> server_;
  std::string target_;
  std::string body_;
  std::size_t bytes_;
  tarn::Context ctx_ = tarn::Context::background();
};

/// The HTTP client alone, with the request ForwardRaw builds: shows what the wrapper costs
/// apart from the forwarder's own work.
class PerformClient {
public:
  explicit PerformClient(std::size_t bodyBytes)
      : server_(startTarget(bodyBytes)), body_(bodyBytes, 'q'), bytes_(bodyBytes) {
    // Built once and used by every thread, so unlike ForwardRawClient no request is assembled
    // inside the timed call.
    req_.method = "POST";
    req_.url = server_->url() + "/base/hooks/orders?a=1";
    req_.headers = {{"Content-Type", "application/json"},
                    {"User-Agent", "sender/1.0"},
                    {"X-Webhook-Id", "evt_0123456789"}};
    req_.body = body_;
    req_.sendBody = true;
    req_.timeout = std::chrono::seconds(25);
    // 4 MiB, four times the largest default body of 1 << 20 bytes.
    req_.maxBodyBytes = 4194304;
  }

  bool operator()(int) {
    auto res = tarn::http::perform(ctx_, req_);
    return res.ok() && res->status == 200 && res->body.size() == bytes_;
  }
  int connections() const { return server_->connectionCount(); }

private:
  std::unique_ptr<HttpServer> server_;
  std::string body_;
  std::size_t bytes_;
  tarn::http::Request req_;
  tarn::Context ctx_ = tarn::Context::background();
};

// libcurl may deliver one body in several pieces, hence the append. Returning anything but size *
// n would make it abort the transfer.
size_t sink(char* data, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(data, size * n);
  return size * n;
}
size_t ignoreHeader(char*, size_t size, size_t n, void*) {
  return size * n;
}

/// One reused easy handle per thread: the best a blocking loop can do.
class PlainCurlClient {
public:
  PlainCurlClient(int threads, std::size_t bodyBytes)
      : server_(startTarget(bodyBytes)), url_(server_->url() + "/base/hooks/orders?a=1"),
        body_(bodyBytes, 'q'), bytes_(bodyBytes), slots_(threads) {
    // The handles keep raw pointers into url_-independent state such as body_ and each slot's out,
    // so slots_ is sized once in the initialiser list and must not grow afterwards.
    for (auto& s : slots_) {
      s.easy = curl_easy_init();
      // A name with nothing after the colon removes a header libcurl would add itself. Without
      // "Expect:" a large POST could pause for a 100 Continue answer and distort the latency.
      for (const char* line : {"Content-Type: application/json", "X-Webhook-Id: evt_0123456789",
                               "User-Agent: sender/1.0", "Accept:", "Expect:"})
        s.headers = curl_slist_append(s.headers, line);
      CURL* h = s.easy;
      curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, s.headers);
      // Keeps libcurl from using signals for timeouts, which is needed when several threads run
      // transfers.
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 25000L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      // libcurl does not copy this buffer, so body_ must stay unchanged for as long as the handles
      // are used.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_.data());
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &sink);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &s.out);
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ignoreHeader);
    }
  }
  ~PlainCurlClient() {
    for (auto& s : slots_) {
      // The handle goes first because it still refers to the header list.
      curl_easy_cleanup(s.easy);
      curl_slist_free_all(s.headers);
    }
  }
  // A copy would free the same handles and lists twice.
  PlainCurlClient(const PlainCurlClient&) = delete;
  PlainCurlClient& operator=(const PlainCurlClient&) = delete;

  bool operator()(int t) {
    // An easy handle may serve only one thread at a time; drive gives each thread its own index,
    // which keeps the slots apart.
    Slot& s = slots_[t];
    // sink only appends, so without this a second 1024-byte answer would leave 2048 bytes and
    // count as a failure.
    s.out.clear();
    long status = 0;
    const CURLcode rc = curl_easy_perform(s.easy);
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
    return rc == CURLE_OK && status == 200 && s.out.size() == bytes_;
  }
  int connections() const { return server_->connectionCount(); }

private:
  struct Slot {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string out;
  };
  std::unique_ptr<HttpServer> server_;
  std::string url_;
  std::string body_;
  std::size_t bytes_;
  std::vector<Slot> slots_;
};

// Sorts the tally in place; the count and the total time that main uses for its ratios are
// unaffected.
void print(const char* who, const Case& c, Tally& t, int connections) {
  std::sort(t.latUs.begin(), t.latUs.end());
  const std::size_t n = t.latUs.size();
  // Percentiles are picked by index, without interpolation: with 200 samples p50 is entry 100 and
  // p99 entry 198 of the sorted list. No samples give 0.
  const double p50 = n ? t.latUs[n / 2] : 0;
  const double p99 = n ? t.latUs[std::min(n - 1, n * 99 / 100)] : 0;
  std::printf("%-11s %3d thr %8zu B  %9.0f req/s  p50 %8.1f us  p99 %8.1f us  %7zu req  %3d conn"
              "  %zu failed\n",
              who, c.threads, c.bodyBytes, static_cast<double>(n) / t.seconds, p50, p99, n,
              connections, t.failures);
}

} // namespace

int main(int argc, char** argv) {
  // atof yields 0 for text that is no number, so such an argument falls back to 2 s just as a
  // missing one does.
  const double seconds = argc > 1 && std::atof(argv[1]) > 0 ? std::atof(argv[1]) : 2.0;
  const std::chrono::duration<double> slice(seconds / kSlices);
  // Done before any thread exists, since global set-up is not thread-safe in every libcurl build.
  curl_global_init(CURL_GLOBAL_ALL);
  std::vector<Case> cases = {{1, 1024}, {32, 1024}, {1, 1 << 20}, {32, 1 << 20}};
  // Threads and bytes count only as a pair; a thread count alone leaves the four default cases in
  // place.
  if (argc > 3)
    cases = {{std::max(1, std::atoi(argv[2])), static_cast<std::size_t>(std::atol(argv[3]))}};
  for (const auto& c : cases) {
    // New clients, and so new targets, for each case keep connection counts from carrying over.
    PlainCurlClient plain(c.threads, c.bodyBytes);
    ForwardRawClient fwd(c.bodyBytes);
    PerformClient direct(c.bodyBytes);
    Tally plainTally, fwdTally, directTally, warm;
    // Warm both paths (connections, handles) before measuring.
    drive(c.threads, std::chrono::duration<double>(0.1), warm, plain);
    // The warm tally is thrown away, but connections opened here remain in the printed count
    // because the targets are the same.
    drive(c.threads, std::chrono::duration<double>(0.1), warm, fwd);
    drive(c.threads, std::chrono::duration<double>(0.1), warm, direct);
    for (int i = 0; i < kSlices; ++i) {
      drive(c.threads, slice, plainTally, plain);
      drive(c.threads, slice, fwdTally, fwd);
      drive(c.threads, slice, directTally, direct);
    }
    const double plainRps = static_cast<double>(plainTally.latUs.size()) / plainTally.seconds;
    const double fwdRps = static_cast<double>(fwdTally.latUs.size()) / fwdTally.seconds;
    print("plain-curl", c, plainTally, plain.connections());
    const double directRps = static_cast<double>(directTally.latUs.size()) / directTally.seconds;
    print("ForwardRaw", c, fwdTally, fwd.connections());
    print("perform", c, directTally, direct.connections());
    std::printf("%-11s %3d thr %8zu B  ratio %.3f (ForwardRaw / plain req/s)\n", "", c.threads,
                c.bodyBytes, plainRps > 0 ? fwdRps / plainRps : 0.0);
    std::printf("%-11s %3d thr %8zu B  ratio %.3f (perform / plain req/s)\n\n", "", c.threads,
                c.bodyBytes, plainRps > 0 ? directRps / plainRps : 0.0);
    std::fflush(stdout);
  }
  // Runs after the loop's scope has destroyed the last client and its easy handles.
  curl_global_cleanup();
  return 0;
}
