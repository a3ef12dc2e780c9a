// The real tarn binary over the stand-in relay's WebSocket endpoint: webhooks through the
// public ingress, the fall-back notice when gRPC is refused, and the relay ending a session.

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "http/http.h"
#include "relay/relay.h"
#include "relay/ws_endpoint.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/tunnel_helpers.h"

namespace {

using namespace std::chrono_literals;
using tarn::testing::bannerValue;
using tarn::testing::Process;
using tarn::testing::ProcessOptions;
using tarn::testing::RecordedRequest;
using tarn::testing::Reply;

const std::string kKey = "tk_live_ws_key";

class TunnelOverWS : public ::testing::Test {
protected:
  void SetUp() override {
    tarn::relay::RelayConfig cfg;
    cfg.hub.apiKeys = {kKey};
    cfg.relayTimeout = 10s;
    relay_ = std::make_unique<tarn::relay::RelayServer>(cfg);
    ws_ = std::make_unique<tarn::relay::WSEndpoint>(relay_->hub());
    relay_->setUpgradeHandler(ws_->upgradeHandler());
    ASSERT_TRUE(relay_->start().ok());
    target_.setHandler([](const RecordedRequest& r) {
      Reply rep;
      rep.status = 202;
      rep.body = "seen:" + r.body;
      return rep;
    });
  }

  void TearDown() override {
    ws_.reset();
    relay_.reset();
  }

  std::unique_ptr<Process> startTarn(const std::string& transport) {
    const ProcessOptions o = tarn::testing::tarnEnv(::testing::TempDir());
    return std::make_unique<Process>(
        TARN_BINARY,
        std::vector<std::string>{"tunnel", "--server", relay_->apiUrl(), "--grpc",
                                 "127.0.0.1:" + std::to_string(tarn::testing::unusedPort()),
                                 "--transport", transport, "--port", std::to_string(target_.port()),
                                 "--inspector-port", "0", "--api-key", kKey},
        o);
  }

  tarn::http::Response post(const std::string& url, const std::string& body) {
    return tarn::testing::sendExpectingAnswer("POST", url, body);
  }

  std::unique_ptr<tarn::relay::RelayServer> relay_;
  std::unique_ptr<tarn::relay::WSEndpoint> ws_;
  tarn::testing::HttpServer target_;
};

TEST_F(TunnelOverWS, WebhooksTravelOverWebSocket) {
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
TEST_F(TunnelOverWS, LargeBodiesArriveWhole) {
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

TEST_F(TunnelOverWS, RelayEndingTheConnectionEndsTheSession) {
  auto tarn = startTarn("ws");
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->out() << tarn->err();
  ws_->closeAll();
  auto done = tarn->wait(10s);
  EXPECT_EQ(done.exitStatus, 1);
  EXPECT_NE(done.err.find("[tarn] Tunnel disconnected: "), std::string::npos) << done.err;
}

} // namespace
