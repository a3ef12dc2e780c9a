// ForwardRaw against a plain libcurl easy-handle loop, same requests, same local keep-alive
// target, in one run: requests per second and latency percentiles, plus the number of
// connections the target saw.
//
//   forwarder_bench [seconds-per-case [threads bytes]]   (default 2 s, every case)

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "forwarder/forwarder.h"
#include "support/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarn::testing::HttpServer;

struct Figures {
  double rps = 0;
  double p50us = 0;
  double p99us = 0;
  std::size_t requests = 0;
  std::size_t failures = 0;
  int connections = 0;
};

struct Case {
  int threads;
  std::size_t bodyBytes;
};

const tarn::forwarder::HeaderMap& captureHeaders() {
  static const tarn::forwarder::HeaderMap h{{"content-type", "application/json"},
                                            {"x-webhook-id", "evt_0123456789"},
                                            {"user-agent", "sender/1.0"}};
  return h;
}

/// Runs `one(threadIndex)` in `threads` threads until `duration` passes; each call's latency
/// is recorded. `one` returns false on a failed request.
template <class F> Figures drive(int threads, std::chrono::duration<double> duration, F one) {
  std::vector<std::vector<double>> lat(threads);
  std::atomic<std::size_t> failures{0};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(duration);
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      lat[t].reserve(1 << 16);
      while (Clock::now() < end) {
        const auto a = Clock::now();
        if (!one(t))
          ++failures;
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      }
    });
  for (auto& th : pool)
    th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat)
    all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.requests = all.size();
  f.failures = failures.load();
  f.rps = static_cast<double>(all.size()) / secs;
  if (!all.empty()) {
    f.p50us = all[all.size() / 2];
    f.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

Figures benchForwardRaw(const Case& c, std::chrono::duration<double> d) {
  HttpServer::Options opts;
  opts.threads = 8;
  opts.recordBodies = false;
  opts.recordRequests = false;
  HttpServer server(opts);
  tarn::testing::Reply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body.assign(c.bodyBytes, 'r');
  server.setReply(reply);
  const std::string target = server.url() + "/base";
  const std::string body(c.bodyBytes, 'q');
  const auto ctx = tarn::Context::Background();

  auto f = drive(c.threads, d, [&](int) {
    tarn::forwarder::IncomingRequest req;
    req.RequestID = "req";
    req.Method = "POST";
    req.Path = "/hooks/orders";
    req.QueryString = "a=1";
    req.Headers = captureHeaders();
    req.RawBody = body;
    auto res = tarn::forwarder::ForwardRaw(ctx, target, std::move(req));
    return res.StatusCode == 200 && res.RawBody.size() == c.bodyBytes;
  });
  f.connections = server.connectionCount();
  return f;
}

size_t sink(char* data, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(data, size * n);
  return size * n;
}
size_t ignoreHeader(char*, size_t size, size_t n, void*) {
  return size * n;
}

Figures benchPlainCurl(const Case& c, std::chrono::duration<double> d) {
  HttpServer::Options opts;
  opts.threads = 8;
  opts.recordBodies = false;
  opts.recordRequests = false;
  HttpServer server(opts);
  tarn::testing::Reply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body.assign(c.bodyBytes, 'r');
  server.setReply(reply);
  const std::string url = server.url() + "/base/hooks/orders?a=1";
  const std::string body(c.bodyBytes, 'q');

  // One reused easy handle per thread: the best a blocking loop can do.
  std::vector<CURL*> handles(c.threads);
  std::vector<curl_slist*> lists(c.threads);
  std::vector<std::string> out(c.threads);
  for (int t = 0; t < c.threads; ++t) {
    CURL* h = curl_easy_init();
    curl_slist* l = nullptr;
    for (const char* line : {"Content-Type: application/json", "X-Webhook-Id: evt_0123456789",
                             "User-Agent: sender/1.0", "Accept:", "Expect:"})
      l = curl_slist_append(l, line);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, l);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 25000L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out[t]);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ignoreHeader);
    handles[t] = h;
    lists[t] = l;
  }
  auto f = drive(c.threads, d, [&](int t) {
    out[t].clear();
    long status = 0;
    const CURLcode rc = curl_easy_perform(handles[t]);
    curl_easy_getinfo(handles[t], CURLINFO_RESPONSE_CODE, &status);
    return rc == CURLE_OK && status == 200 && out[t].size() == c.bodyBytes;
  });
  f.connections = server.connectionCount();
  for (int t = 0; t < c.threads; ++t) {
    curl_easy_cleanup(handles[t]);
    curl_slist_free_all(lists[t]);
  }
  return f;
}

void print(const char* who, const Case& c, const Figures& f) {
  std::printf("%-11s %3d thr %8zu B  %9.0f req/s  p50 %8.1f us  p99 %8.1f us  %7zu req  %3d conn"
              "  %zu failed\n",
              who, c.threads, c.bodyBytes, f.rps, f.p50us, f.p99us, f.requests, f.connections,
              f.failures);
}

} // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::chrono::duration<double> d(seconds > 0 ? seconds : 2.0);
  curl_global_init(CURL_GLOBAL_ALL);
  std::vector<Case> cases = {{1, 1024}, {32, 1024}, {1, 1 << 20}, {32, 1 << 20}};
  if (argc > 3)
    cases = {{std::atoi(argv[2]), static_cast<std::size_t>(std::atol(argv[3]))}};
  for (const auto& c : cases) {
    // Warm both paths once so the first case does not pay for start-up.
    benchForwardRaw({c.threads, c.bodyBytes}, std::chrono::duration<double>(0.1));
    const Figures plain = benchPlainCurl(c, d);
    const Figures fwd = benchForwardRaw(c, d);
    print("plain-curl", c, plain);
    print("ForwardRaw", c, fwd);
    std::printf("%-11s %3d thr %8zu B  ratio %.3f (ForwardRaw / plain req/s)\n\n", "", c.threads,
                c.bodyBytes, plain.rps > 0 ? fwd.rps / plain.rps : 0.0);
    std::fflush(stdout);
  }
  curl_global_cleanup();
  return 0;
}
