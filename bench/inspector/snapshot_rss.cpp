// Peak memory of the inspector with a full store of binary bodies while several pages load
// the snapshot at once. The readers count and drop what they receive, so the figure is the
// server's. Uses only the API every version of the inspector has, so the same file measures
// an older tree too (compare_rss.sh).
//
// usage: inspector_snapshot_rss [events=250] [body_bytes=1048576] [readers=4]
//                               [path=/api/requests]   (/api/har for the HAR download)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "inspector/inspector.h"
#include "loopback.h"

namespace {

/// A /proc/self/status figure in KiB ("VmRSS", "VmHWM").
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0)
      return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

/// Starts a new peak (VmHWM) from the current RSS.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

/// GET `path`, counting the answer's bytes without keeping them.
std::size_t readSnapshot(int port, const std::string& path) {
  const int fd = connectLoopback(port);
  if (fd < 0)
    return 0;
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<char> buf(1 << 16);
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0)
      break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

} // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 250;
  const std::size_t bodyBytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1u << 20;
  const int readers = argc > 3 ? std::atoi(argv[3]) : 4;
  const std::string path = argc > 4 ? argv[4] : "/api/requests";

  auto srv = tarn::inspector::Server::New(0, std::nullopt);
  srv->Start();
  const long baseline = statusKiB("VmRSS");

  std::mt19937_64 rng(42);
  for (int i = 0; i < events; ++i) {
    std::string body(bodyBytes, '\0');
    for (std::size_t j = 0; j + 8 <= body.size(); j += 8) {
      const std::uint64_t v = rng();
      std::memcpy(body.data() + j, &v, 8);
    }
    tarn::inspector::CapturedEvent ev;
    ev.ID = "req_" + std::to_string(i);
    ev.Timestamp = "2024-05-01T09:30:12.5Z";
    ev.Method = "POST";
    ev.Path = "/hook";
    ev.RequestHeaders = tarn::HeaderMap{{"content-type", "application/octet-stream"}};
    ev.RequestBytes = static_cast<std::int64_t>(body.size());
    ev.RequestBody = std::move(body);
    ev.ResponseStatus = 200;
    ev.ResponseHeaders = tarn::HeaderMap{};
    ev.ResponseBody = std::string("ok");
    ev.LatencyMs = 1;
    srv->Record(std::move(ev));
  }
  const long recorded = statusKiB("VmRSS");

  resetPeak();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  std::vector<std::size_t> sizes(static_cast<std::size_t>(readers));
  for (int r = 0; r < readers; ++r)
    pool.emplace_back(
        [&, r] { sizes[static_cast<std::size_t>(r)] = readSnapshot(srv->port(), path); });
  for (auto& t : pool)
    t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = statusKiB("VmHWM");
  const long after = statusKiB("VmRSS");

  const double rawMiB = static_cast<double>(events) * static_cast<double>(bodyBytes) / 1048576.0;
  std::printf("path=%s events=%d body_bytes=%zu readers=%d raw_MiB=%.0f\n", path.c_str(), events,
              bodyBytes, readers, rawMiB);
  std::printf("baseline_MiB=%.0f after_record_MiB=%.0f peak_during_snapshots_MiB=%.0f "
              "after_snapshots_MiB=%.0f\n",
              baseline / 1024.0, recorded / 1024.0, peak / 1024.0, after / 1024.0);
  std::printf("peak_over_raw=%.2f snapshot_MiB_each=%.0f wall_s=%.1f\n",
              (peak - baseline) / 1024.0 / rawMiB, sizes.empty() ? 0.0 : sizes[0] / 1048576.0,
              seconds);
  return 0;
}
