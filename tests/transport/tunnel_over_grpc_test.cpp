// The real tarn binary in auto mode against the stand-in relay with its gRPC endpoint: the
// cascade picks gRPC first and webhooks travel through the public ingress.

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "http/http.h"
#include "relay/grpc_endpoint.h"
#include "relay/relay.h"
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

const std::string kKey = "tk_live_grpc_key";

class TunnelOverGrpc : public ::testing::Test {
protected:
  void SetUp() override {
    tarn::relay::RelayConfig cfg;
    cfg.hub.apiKeys = {kKey};
    cfg.relayTimeout = 10s;
    relay_ = std::make_unique<tarn::relay::RelayServer>(cfg);
    ASSERT_TRUE(relay_->start().ok());
    grpc_ = std::make_unique<tarn::relay::GrpcEndpoint>(relay_->hub(),
                                                        tarn::relay::GrpcEndpointConfig{});
    ASSERT_TRUE(grpc_->start().ok());
    target_.setHandler([](const RecordedRequest& r) {
      Reply rep;
      rep.status = 202;
      rep.body = "seen:" + r.body;
      return rep;
    });
  }

  std::unique_ptr<Process> startTarn() {
    const ProcessOptions o = tarn::testing::tarnEnv(::testing::TempDir());
    return std::make_unique<Process>(
        TARN_BINARY,
        std::vector<std::string>{"tunnel", "--server", relay_->apiUrl(), "--grpc", grpc_->address(),
                                 "--port", std::to_string(target_.port()), "--inspector-port", "0",
                                 "--api-key", kKey},
        o);
  }

  tarn::http::Response post(const std::string& url, const std::string& body) {
    return tarn::testing::sendExpectingAnswer("POST", url, body);
  }

  std::unique_ptr<tarn::relay::RelayServer> relay_;
  std::unique_ptr<tarn::relay::GrpcEndpoint> grpc_;
  tarn::testing::HttpServer target_;
};

TEST_F(TunnelOverGrpc, AutoPicksGrpcAndRelaysWebhooks) {
  auto tarn = startTarn();
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->out() << tarn->err();
  EXPECT_NE(tarn->out().find("Connected (grpc)"), std::string::npos) << tarn->out();
  EXPECT_EQ(tarn->err(), "") << "no fall-back notice";
  const std::string pathUrl = bannerValue(tarn->out(), "Path URL");
  ASSERT_FALSE(pathUrl.empty()) << tarn->out();

  const std::string body("\0\x01\xff{\"id\":7}", 11);
  for (int i = 0; i < 3; ++i) {
    auto res = post(pathUrl + "/hooks/" + std::to_string(i) + "?q=1", body);
    EXPECT_EQ(res.status, 202);
    EXPECT_EQ(res.body, "seen:" + body);
  }
  ASSERT_TRUE(target_.waitForRequests(3, 5s));
  EXPECT_EQ(target_.requests()[0].target, "/hooks/0?q=1");

  tarn->signal(SIGINT);
  auto done = tarn->wait(10s);
  EXPECT_EQ(done.exitStatus, 0) << done.err;
  EXPECT_TRUE([&] {
    for (int i = 0; i < 100 && grpc_->cancelledCalls() < 1; ++i)
      std::this_thread::sleep_for(20ms);
    return grpc_->cancelledCalls() == 1;
  }()) << "the relay sees the call cancelled";
}

TEST_F(TunnelOverGrpc, RelayEndingTheCallEndsTheSession) {
  auto tarn = startTarn();
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->out() << tarn->err();
  grpc_->endCalls(0, "");
  auto done = tarn->wait(10s);
  EXPECT_EQ(done.exitStatus, 1);
  EXPECT_NE(done.err.find("[tarn] Tunnel disconnected: EOF\n"), std::string::npos) << done.err;
}

} // namespace
