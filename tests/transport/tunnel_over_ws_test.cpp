// The real tarn binary over the stand-in relay's WebSocket endpoint: webhooks through the
// public ingress, the fall-back notice when gRPC is refused, and the relay ending a session.

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "tunnel_binary_fixture.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;

class TunnelOverWs : public TunnelBinaryTest {
protected:
  void SetUp() override { startRelayAndTarget({.ws = true}); }

  /// gRPC is refused, so `auto` falls back to WebSocket.
  std::unique_ptr<Process> startTarn(const std::string& transport) {
    return TunnelBinaryTest::startTarn("127.0.0.1:" + std::to_string(refusedPort()),
                                       {"--transport", transport});
  }
};

TEST_F(TunnelOverWs, WebhooksTravelOverWebSocket) {
  for (std::string transport : {"ws", "auto"}) {
    SCOPED_TRACE(transport);
    auto tarn = startTarn(transport);
    ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->out() << tarn->err();
    EXPECT_NE(tarn->out().find("Connected (websocket)"), std::string::npos) << tarn->out();
    if (transport == "ws") {
      EXPECT_EQ(tarn->err(), "") << "no fall-back notice with one candidate";
    } else {
      EXPECT_NE(tarn->err().find("[tarn] Transport [grpc] unavailable ("), std::string::npos)
          << tarn->err();
      EXPECT_NE(tarn->err().find(") — falling back...\n"), std::string::npos) << tarn->err();
    }
    const std::string pathUrl = bannerValue(tarn->out(), "Path URL");
    ASSERT_FALSE(pathUrl.empty()) << tarn->out();

    const std::string body("\0\x01\xff{\"id\":7}", 11);
    auto res = post(pathUrl + "/hooks/" + transport + "?q=1", body);
    EXPECT_EQ(res.status, 202);
    EXPECT_EQ(res.body, "seen:" + body);

    int gone = ws_->clientGone();
    tarn->signal(SIGINT);
    auto done = tarn->wait(10s);
    EXPECT_EQ(done.exitStatus, 0) << done.err;
    for (int i = 0; i < 100 && ws_->clientGone() == gone; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ws_->clientGone(), gone + 1) << "the relay sees the connection go";
  }
  ASSERT_TRUE(target_.waitForRequests(2, 5s));
  EXPECT_EQ(target_.requests()[0].target, "/hooks/ws?q=1");
}

// Megabytes of every byte value, in and out: far more than one socket read, one frame or one
// write buffer at every hop, and not a multiple of any of them.
TEST_F(TunnelOverWs, LargeBodiesArriveWhole) {
  std::string body((3u << 20) + 5, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  for (std::string transport : {"ws", "poll"}) {
    SCOPED_TRACE(transport);
    auto tarn = startTarn(transport);
    ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->out() << tarn->err();
    const std::string pathUrl = bannerValue(tarn->out(), "Path URL");
    ASSERT_FALSE(pathUrl.empty()) << tarn->out();
    for (int round = 0; round < 2; ++round) {
      auto res = post(pathUrl + "/big", body);
      EXPECT_EQ(res.status, 202);
      EXPECT_EQ(res.body.size(), body.size() + 5);
      EXPECT_TRUE(res.body == "seen:" + body) << "the echoed body differs";
    }
    tarn->signal(SIGINT);
    EXPECT_EQ(tarn->wait(10s).exitStatus, 0);
  }
}

TEST_F(TunnelOverWs, RelayEndingTheConnectionEndsTheSession) {
  auto tarn = startTarn("ws");
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->out() << tarn->err();
  ws_->closeAll();
  auto done = tarn->wait(10s);
  EXPECT_EQ(done.exitStatus, 1);
  EXPECT_NE(done.err.find("[tarn] Tunnel disconnected: "), std::string::npos) << done.err;
}

} // namespace
} // namespace tarn::testing
