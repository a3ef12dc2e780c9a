// The real tarn binary at its limits, on every transport: a relay that sends more body than
// a relayed request may carry.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tunnel_binary_fixture.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLimit = 16u << 20;

class TunnelLimits : public TunnelBinaryTest {
protected:
  /// tarn over one transport; gRPC is offered only to the gRPC run, so each takes its own.
  std::unique_ptr<Process> startOver(const std::string& transport,
                                     const std::vector<std::string>& flags = {}) {
    std::vector<std::string> all = {"--transport", transport};
    all.insert(all.end(), flags.begin(), flags.end());
    return startTarn(
        transport == "grpc" ? grpc_->address() : "127.0.0.1:" + std::to_string(refusedPort()), all);
  }
};

// The stand-in relay is set to pass up to 32 MiB, as a relay that ignores the limit would:
// tarn itself answers 502 to what exceeds 16 MiB, on all three transports alike, and the
// session goes on. (gRPC's own 24 MiB message limit keeps its case at 16 MiB + 1.)
TEST_F(TunnelLimits, BodyPastSixteenMiBIsRefusedOnEveryTransport) {
  startRelayAndTarget({.ws = true, .grpc = true},
                      [](relay::RelayConfig& cfg) { cfg.maxRelayedBody = 32u << 20; });
  target_.setHandler([](const RecordedRequest& r) {
    Reply rep;
    rep.status = 202;
    rep.body = std::to_string(r.body.size());
    return rep;
  });
  for (std::string transport : {"grpc", "ws", "poll"}) {
    SCOPED_TRACE(transport);
    auto tarn = startOver(transport);
    ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->out() << tarn->err();
    const std::string pathUrl = bannerValue(tarn->out(), "Path URL");
    ASSERT_FALSE(pathUrl.empty()) << tarn->out();
    const std::size_t before = target_.requestCount();

    std::vector<std::size_t> sizes = {kLimit + 1};
    if (transport != "grpc")
      sizes.push_back(30u << 20);
    for (std::size_t size : sizes) {
      auto res = sendRequest("POST", pathUrl + "/big", std::string(size, 'b'), {}, 60s);
      ASSERT_TRUE(res.ok()) << res.error().text;
      EXPECT_EQ(res->status, 502);
      EXPECT_EQ(res->body, "{\"error\":\"invalid forward request: request body of " +
                               std::to_string(size) + " bytes exceeds the limit of 16777216\"}");
      // The same line on every transport: what the relay asked for, and why it got no answer.
      const std::string tail =
          std::to_string(size) + " raw bytes) [no answer: body over the 16 MiB limit]\n";
      EXPECT_TRUE(eventually([&] { return tarn->out().find(tail) != std::string::npos; }))
          << tarn->out();
      EXPECT_NE(tarn->out().find("POST   /big                             -> 502 ("),
                std::string::npos)
          << tarn->out();
    }
    EXPECT_EQ(target_.requestCount(), before) << "nothing past the limit reached the target";

    auto fits = sendRequest("POST", pathUrl + "/fits", std::string(kLimit, 'f'), {}, 60s);
    ASSERT_TRUE(fits.ok()) << fits.error().text;
    EXPECT_EQ(fits->status, 202);
    EXPECT_EQ(fits->body, std::to_string(kLimit));

    tarn->signal(SIGINT);
    auto done = tarn->wait(10s);
    EXPECT_EQ(done.exitStatus, 0) << done.err;
  }
}

/// tarn with `tarnArgs` under `prlimit --nofile=<limit>`: the limit it starts with.
std::unique_ptr<Process> startLimited(const std::string& limit,
                                      const std::vector<std::string>& tarnArgs) {
  std::vector<std::string> args = {"--nofile=" + limit, "--", TARN_BINARY};
  args.insert(args.end(), tarnArgs.begin(), tarnArgs.end());
  return std::make_unique<Process>("/usr/bin/prlimit", args, tarnEnv(::testing::TempDir()));
}

/// The soft and hard "Max open files" of a running process.
std::string openFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream words(line.substr(14));
      std::string soft, hard;
      words >> soft >> hard;
      return soft + ":" + hard;
    }
  return "";
}

// With a hard limit of 256 open files, 300 webhooks at once to a target that takes its time:
// tarn keeps its forwards in flight within what the limit allows, the rest wait their turn,
// and every sender gets the target's answer. The soft limit is raised to the hard one first.
TEST_F(TunnelLimits, ForwardsStayWithinTheOpenFileLimit) {
  startRelayAndTarget({.ws = true, .grpc = true},
                      [](relay::RelayConfig& cfg) { cfg.relayTimeout = 60s; });
  target_.setHandler([](const RecordedRequest& r) {
    Reply rep;
    rep.status = 202;
    rep.body = "seen:" + r.target;
    rep.delayBeforeHeaders = 1s;
    return rep;
  });
  constexpr std::size_t kWebhooks = 300;
  for (std::string transport : {"grpc", "ws"}) {
    SCOPED_TRACE(transport);
    const std::string grpcAddress =
        transport == "grpc" ? grpc_->address() : "127.0.0.1:" + std::to_string(refusedPort());
    auto tarn =
        startLimited("64:256", {"tunnel", "--server", relay_->apiUrl(), "--grpc", grpcAddress,
                                "--transport", transport, "--port", std::to_string(target_.port()),
                                "--inspector-port", "0", "--api-key", kTunnelKey});
    ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->out() << tarn->err();
    EXPECT_EQ(openFileLimits(tarn->pid()), "256:256") << "the soft limit is raised at start";
    const std::string pathUrl = bannerValue(tarn->out(), "Path URL");
    ASSERT_FALSE(pathUrl.empty()) << tarn->out();

    http::AsyncLoop senders;
    ASSERT_TRUE(senders.usable());
    Mutex mu;
    CondVar cv;
    std::vector<std::string> answers(kWebhooks);
    std::size_t done = 0;
    for (std::size_t i = 0; i < kWebhooks; ++i) {
      http::Request req = makeRequest("POST", pathUrl + "/w" + std::to_string(i), "", {}, 90s);
      ASSERT_TRUE(
          senders.submit(Context::background(), std::move(req), [&, i](Result<http::Response> res) {
            MutexLock lk(mu);
            answers[i] =
                res.ok() ? std::to_string(res->status) + " " + res->body : res.error().text;
            ++done;
            cv.notifyAll();
          }));
    }
    {
      MutexLock lk(mu);
      ASSERT_TRUE(cv.waitFor(lk, 120s, [&]() TARN_REQUIRES(mu) { return done == kWebhooks; }));
      std::size_t good = 0;
      for (std::size_t i = 0; i < kWebhooks; ++i)
        good += answers[i] == "202 seen:/w" + std::to_string(i);
      EXPECT_EQ(good, kWebhooks) << "for instance: " << answers[0] << " / " << answers.back();
    }
    EXPECT_EQ(tarn->err().find("open files"), std::string::npos) << tarn->err();
    tarn->signal(SIGINT);
    auto end = tarn->wait(15s);
    EXPECT_EQ(end.exitStatus, 0) << end.err;
  }
}

/// A connection to 127.0.0.1:`port` that sent "GET /api/stats" and read the status line of
/// the answer, kept open; the status code (0 when none came within a second).
struct HeldConnection {
  int fd = -1;
  int status = 0;
  explicit HeldConnection(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return;
    const std::string req =
        "GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      return;
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 12 && std::string_view(buf, 9) == "HTTP/1.1 ")
      status = std::atoi(std::string(buf + 9, 3).c_str());
  }
  ~HeldConnection() {
    if (fd >= 0)
      ::close(fd);
  }
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
};

// A local process that opens more inspector connections than tarn has descriptors (with a hard
// limit of 256) gets 503 past the inspector's cap, and webhooks still reach the target.
TEST_F(TunnelLimits, InspectorConnectionsCannotStarveTheForwards) {
  startRelayAndTarget({.ws = true});
  const int inspectorPort = restartablePort();
  auto tarn =
      startLimited("256:256", {"tunnel", "--server", relay_->apiUrl(), "--grpc",
                               "127.0.0.1:" + std::to_string(refusedPort()), "--transport", "ws",
                               "--port", std::to_string(target_.port()), "--inspector-port",
                               std::to_string(inspectorPort), "--api-key", kTunnelKey});
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->out() << tarn->err();
  const std::string pathUrl = bannerValue(tarn->out(), "Path URL");
  ASSERT_FALSE(pathUrl.empty()) << tarn->out();

  std::vector<std::unique_ptr<HeldConnection>> held;
  std::map<int, int> byStatus;
  for (int i = 0; i < 300; ++i) {
    held.push_back(std::make_unique<HeldConnection>(inspectorPort));
    ++byStatus[held.back()->status];
  }
  EXPECT_GT(byStatus[200], 0);
  EXPECT_LE(byStatus[200], 64) << "a quarter of 256 descriptors at most";
  EXPECT_GT(byStatus[503], 0);

  for (int i = 0; i < 5; ++i) {
    auto res = post(pathUrl + "/hook" + std::to_string(i), "x");
    EXPECT_EQ(res.status, 202) << res.body;
  }
  tarn->signal(SIGINT);
  auto end = tarn->wait(15s);
  EXPECT_EQ(end.exitStatus, 0) << end.err;
}

} // namespace
} // namespace tarn::testing
