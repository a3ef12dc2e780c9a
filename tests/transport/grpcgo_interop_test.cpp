// tarn's gRPC keep-alive against a relay built on grpc-go with its default enforcement
// policy (PINGs at most once per 5 minutes on a link the server sends nothing on, two
// strikes, GOAWAY "too_many_pings" on the third). Every period, the server's and ours, is
// divided by kScale, so the ratios hold and a 10-minute idle session takes 6 seconds.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/transport_fixture.h"
#include "transport/grpc_transport.h"

namespace tarn::transport {
namespace {

using namespace std::chrono_literals;

constexpr int kScale = 100;
constexpr std::chrono::milliseconds kServerMinPingInterval =
    std::chrono::milliseconds(std::chrono::minutes(5)) / kScale;
constexpr std::chrono::milliseconds kIdle =
    std::chrono::milliseconds(std::chrono::minutes(10)) / kScale;

/// The production timings, scaled.
detail::GrpcTimings scaledTimings() {
  const detail::GrpcTimings prod;
  detail::GrpcTimings t;
  t.pingInterval = prod.pingInterval / kScale;
  t.minPingInterval = prod.minPingInterval / kScale;
  return t;
}

TEST(GrpcGoInterop, IdleSessionStaysUpUnderDefaultEnforcement) {
  if (std::string_view(TARN_GRPCGO_RELAY).empty())
    GTEST_SKIP() << "no Go toolchain with grpc-go's sources (golang-go, golang-google-grpc-dev; "
                    "scripts/setup installs them): the grpc-go relay was not built";
  struct Row {
    const char* name;
    bool answersKeepAlives;
  } rows[] = {{"a relay that never answers the keep-alive frames", false},
              {"a relay that answers them", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"-min-ping-interval",
                                     std::to_string(kServerMinPingInterval.count()) + "ms"};
    if (row.answersKeepAlives)
      args.push_back("-answer-pings");
    tarn::testing::Process relay(TARN_GRPCGO_RELAY, args);
    ASSERT_TRUE(relay.waitForOutput("\n", 20s)) << relay.err();
    const std::string out = relay.out();
    ASSERT_EQ(out.rfind("listening on ", 0), 0u) << out;
    const std::string address = "127.0.0.1:" + out.substr(13, out.find('\n') - 13);

    tarn::testing::TransportReports reports;
    Options o;
    o.ServerURL = "http://" + address;
    o.GRPCAddress = address;
    o.Mode = "tunnel";
    o.OnRequest = [](const Context&, IncomingRequest in) {
      ForwardResult r;
      r.RequestID = in.RequestID;
      r.StatusCode = 200;
      return r;
    };
    reports.attach(o);
    auto t = detail::connectGrpcWith(Context::background(), o, scaledTimings());
    ASSERT_TRUE(t.ok()) << t.error().text;
    EXPECT_EQ((*t)->Session().SessionID, "s1");

    std::this_thread::sleep_for(kIdle);
    EXPECT_TRUE(reports.disconnects().empty()) << reports.disconnects()[0];
    (void)(*t)->Close();
    relay.signal(SIGTERM);
    (void)relay.wait(5s);
  }
}

} // namespace
} // namespace tarn::transport
