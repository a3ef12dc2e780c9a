// The real tarn binary at its limits, on every transport: a relay that sends more body than
// a relayed request may carry.

#include <gtest/gtest.h>

#include <csignal>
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
      const std::string line = "POST   /big                             -> 502 (";
      EXPECT_TRUE(eventually([&] {
        return tarn->out().find(std::to_string(size) + " raw bytes)") != std::string::npos;
      })) << tarn->out();
      EXPECT_NE(tarn->out().find(line), std::string::npos) << tarn->out();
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

} // namespace
} // namespace tarn::testing
