// Record calls per second with open event streams: none, ten reading, ten of which one
// never reads. The stalled stream must not change the figure beyond noise.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "inspector/inspector.h"
#include "loopback.h"

namespace {

using tarn::inspector::CapturedEvent;
using tarn::inspector::Server;

int connectStream(int port, bool stalled) {
  const int fd = connectLoopback(port, stalled ? 4096 : 0);
  if (fd < 0)
    return -1;
  const std::string req = "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // Wait for the stream's head so the subscription exists before timing starts.
  pollfd p{fd, POLLIN, 0};
  char buf[4096];
  if (::poll(&p, 1, 5000) > 0)
    (void)::recv(fd, buf, sizeof buf, 0);
  return fd;
}

/// A server with `streams` open pages, `stalled` of which never read.
struct Fixture {
  Fixture(int streams, int stalled) {
    srv = Server::New(0, std::nullopt);
    srv->Start();
    for (int i = 0; i < streams; ++i) {
      const bool stall = i < stalled;
      int fd = connectStream(srv->port(), stall);
      fds.push_back(fd);
      if (stall || fd < 0)
        continue;
      readers.emplace_back([this, fd] {
        char buf[65536];
        while (!stop.load()) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0)
            return;
        }
      });
    }
  }
  ~Fixture() {
    stop = true;
    for (auto& t : readers)
      t.join();
    for (int fd : fds)
      if (fd >= 0)
        ::close(fd);
  }
  std::shared_ptr<Server> srv;
  std::vector<int> fds;
  std::vector<std::thread> readers;
  std::atomic<bool> stop{false};
};

CapturedEvent sampleEvent() {
  CapturedEvent ev;
  ev.ID = "req_0123456789";
  ev.Timestamp = "2024-05-01T09:30:12.5Z";
  ev.Method = "POST";
  ev.Path = "/webhooks/payments";
  ev.RequestHeaders = tarn::HeaderMap{{"content-type", "application/json"},
                                                 {"user-agent", "sender/1.0"}};
  ev.RequestBody = std::string(1024, 'x');
  ev.RequestBytes = 1024;
  ev.ResponseStatus = 200;
  ev.ResponseHeaders = tarn::HeaderMap{{"content-type", "text/plain"}};
  ev.ResponseBody = "ok";
  ev.LatencyMs = 4;
  return ev;
}

void BM_Record(benchmark::State& state) {
  Fixture fx(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const CapturedEvent ev = sampleEvent();
  for (auto _ : state)
    fx.srv->Record(ev); // copied, as a caller hands over a fresh event
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(state.range(0)) + " streams, " + std::to_string(state.range(1)) +
                 " stalled");
}

BENCHMARK(BM_Record)->Args({0, 0})->Args({10, 0})->Args({10, 1})->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
