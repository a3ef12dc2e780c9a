// The real tarn binary in auto mode against the stand-in relay with its gRPC endpoint: the
// cascade picks gRPC first and webhooks travel through the public ingress.

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "tunnel_binary_fixture.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;

// Drives the real binary through whole gRPC sessions, one fresh process per test. Each test waits
// for the "Press Ctrl+C" output before acting, since that shows the tunnel is up, and then ends
// the session from one side.
class TunnelOverGrpc : public TunnelBinaryTest {
protected:
  void SetUp() override { startRelayAndTarget({.grpc = true}); }

  // Hides the base version, hence the qualified call. No --transport flag is passed, so the binary
  // chooses by itself.
  std::unique_ptr<Process> startTarn() { return TunnelBinaryTest::startTarn(grpc_->address()); }
};

TEST_F(TunnelOverGrpc, AutoPicksGrpcAndRelaysWebhooks) {
  auto tarn = startTarn();
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->out() << tarn->err();
  EXPECT_NE(tarn->out().find("Connected (grpc)"), std::string::npos) << tarn->out();
  EXPECT_EQ(tarn->err(), "") << "no fall-back notice";
  const std::string pathUrl = bannerValue(tarn->out(), "Path URL");
  ASSERT_FALSE(pathUrl.empty()) << tarn->out();

  // The explicit length keeps the leading NUL, where a C-string constructor would stop: 3 raw
  // bytes plus the 8 of {"id":7} make 11.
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
  // The relay may notice the cancellation only after the process has exited, so this polls for up
  // to 100 x 20ms.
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
  // Unlike SIGINT, which gives 0, an end from the relay's side must exit with 1.
  EXPECT_EQ(done.exitStatus, 1);
  EXPECT_NE(done.err.find("[tarn] Tunnel disconnected: EOF\n"), std::string::npos) << done.err;
}

} // namespace
} // namespace tarn::testing
