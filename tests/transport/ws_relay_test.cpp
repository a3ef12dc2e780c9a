// The WebSocket transport against the stand-in relay's endpoint, webhooks sent through the
// public ingress, and the cascade around it.

#include <gtest/gtest.h>

#include <strings.h>
#include <thread>

#include "http/http.h"
#include "relay/relay.h"
#include "relay/ws_endpoint.h"
#include "support/transport_fixture.h"
#include "support/tunnel_helpers.h"
#include "transport/detail.h"
#include "transport/ws_transport.h"

namespace tarn::transport {
namespace {

using namespace std::chrono_literals;
using tarn::testing::eventually;

const std::string kKey = "tk_ws_key";
const detail::WsTimings kFast{2000ms, 500ms, 15000ms};

class WsRelayTest : public tarn::testing::TransportTest {
protected:
  void SetUp() override {
    relay::RelayConfig cfg;
    cfg.hub.apiKeys = {kKey, "key-two"};
    // "theirs" belongs to the other key, so a client with kKey that asks for it must be refused.
    cfg.hub.reserved = {{"theirs", "key-two"}};
    cfg.relayTimeout = 5s;
    startRelay(cfg, {.ws = true});
  }

  Options options() {
    Options o = tunnelOptions(kKey, "mine");
    // Answers in place of a local target, so no server has to listen there. What arrived is copied
    // into the reply: a body of "x" comes back as "echo:x" with status 201.
    o.OnRequest = [](const Context&, IncomingRequest in) {
      ForwardResult r;
      r.RequestID = in.RequestID;
      r.StatusCode = 201;
      // A request may come without a header map, so Headers is tested before it is dereferenced.
      r.Headers = HeaderMap{{"x-method", in.Method},
                            {"x-query", in.QueryString},
                            {"x-path", in.Path},
                            {"x-sig", in.Headers ? (*in.Headers)["X-Sig"] : "none"}};
      r.RawBody = "echo:" + in.RawBody.str();
      return r;
    };
    return o;
  }

  // Posts to the public ingress, not to the socket, so a good response proves the whole round
  // trip: ingress, relay, transport, OnRequest and back.
  Result<http::Response> send(const std::string& pathAndQuery, const std::string& body,
                              http::HeaderList headers = {}) {
    return tarn::testing::sendRequest("POST", relay_->ingressUrl() + pathAndQuery, body,
                                      std::move(headers));
  }
};

TEST_F(WsRelayTest, RegistrationMessageAndRefusals) {
  auto t = detail::connectWsWith(Context::background(), options(), kFast);
  ASSERT_TRUE(t.ok()) << t.error().text;
  ASSERT_EQ(ws_->registrationTexts().size(), 1u);
  EXPECT_EQ(
      ws_->registrationTexts()[0],
      "{\"apiKey\":\"tk_ws_key\",\"localTarget\":\"http://127.0.0.1:3000\",\"mode\":\"tunnel\","
      "\"sourceId\":\"\",\"subdomain\":\"mine\",\"type\":\"register\"}\n");
  (void)(*t)->Close();

  Options reserved = options();
  reserved.Subdomain = "theirs";
  auto r = detail::connectWsWith(Context::background(), reserved, kFast);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "subdomain \"theirs\" is reserved by another workspace");
  EXPECT_TRUE(isRelayRefusal(r.error()));

  Options badKey = options();
  badKey.APIKey = "nope";
  auto b = detail::connectWsWith(Context::background(), badKey, kFast);
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().text.find("401"), std::string::npos) << b.error().text;
}

TEST_F(WsRelayTest, FaultyRelayAnswers) {
  struct Row {
    const char* name;
    relay::WsFaults faults;
    std::string want; // empty: any error
  };
  relay::WsFaults silentUpgrade, silentReg, refused, noType;
  silentUpgrade.silentAfterUpgrade = true;
  silentReg.silentAfterRegistration = true;
  refused.refuseWith = "Invalid or revoked API key";
  noType.rawReply = R"({"sessionId":"x"})";
  std::vector<Row> rows = {
      {"silent after upgrade", silentUpgrade, "The socket was closed due to a timeout"},
      {"silent after registration", silentReg, "The socket was closed due to a timeout"},
      {"error reply", refused, "Invalid or revoked API key"},
      {"reply without type", noType, "unexpected ws register response: "},
  };
  int gone = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ws_->armFaults(row.faults);
    auto t = detail::connectWsWith(Context::background(), options(), kFast);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text, row.want);
    ++gone;
    EXPECT_TRUE(eventually([&] { return ws_->clientGone() == gone; })) << "connection closed";
  }
}

TEST_F(WsRelayTest, BadSessionMessagesAreSkippedAndErrorsLogged) {
  relay::WsFaults f;
  f.registeredTransport = "grpc";
  f.afterRegistration = {"{not json", R"({"type":"http_request","headers":{"a":[1]}})",
                         R"({"type":"http_request","requestId":7})", R"({"type":"pong"})",
                         R"({"type":"error","message":"rate limited"})"};
  ws_->armFaults(f);
  auto t = detail::connectWsWith(Context::background(), options(), kFast);
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_EQ((*t)->Session().Transport, "websocket");
  auto res = send("/t/mine/after", "x");
  ASSERT_TRUE(res.ok()) << res.error().text;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "echo:x");
  ws_->sendToAll(R"({"type":"error","message":"second"})");
  EXPECT_TRUE(eventually([&] { return logs().size() == 2; }));
  EXPECT_EQ(logs(), (std::vector<std::string>{"[WS error] rate limited", "[WS error] second"}));
  (void)(*t)->Close();
}

TEST_F(WsRelayTest, RelayClosingMidSessionIsReportedOnce) {
  auto t = detail::connectWsWith(Context::background(), options(), kFast);
  ASSERT_TRUE(t.ok()) << t.error().text;
  ASSERT_TRUE(send("/t/mine/one", "1").ok());
  ws_->closeAll();
  EXPECT_TRUE(eventually([&] { return disconnects().size() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(disconnects().size(), 1u);
  (void)(*t)->Close();
  (void)(*t)->Close();
  EXPECT_EQ(disconnects().size(), 1u);
}

TEST_F(WsRelayTest, RevokedKeyEndsTheSessionWithTheRelaysReason) {
  auto t = detail::connectWsWith(Context::background(), options(), kFast);
  ASSERT_TRUE(t.ok()) << t.error().text;
  relay_->hub().revokeKey(kKey);
  ASSERT_TRUE(eventually([&] { return disconnects().size() == 1; }, 2s));
  EXPECT_EQ(disconnects()[0],
            "websocket closed by the relay (code 1000: invalid or revoked api key)");
  (void)(*t)->Close();
  auto again = detail::connectWsWith(Context::background(), options(), kFast);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().text.find("(status 401): "), std::string::npos) << again.error().text;
  EXPECT_TRUE(isRelayRefusal(again.error())) << "the refusal names the key";
}

TEST_F(WsRelayTest, KeepAlivesReachTheRelay) {
  auto t = detail::connectWsWith(Context::background(), options(), {2000ms, 500ms, 40ms});
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_TRUE(eventually([&] { return ws_->pings() >= 3; }));
  (void)(*t)->Close();
  int after = ws_->pings();
  std::this_thread::sleep_for(150ms);
  EXPECT_LE(ws_->pings(), after + 1) << "pings stop with Close";
}

TEST_F(WsRelayTest, CascadeStopsAtARefusedKeyOverWebSocket) {
  relay::WsFaults f;
  f.refuseWith = "Invalid or Revoked API Key";
  ws_->armFaults(f);
  detail::ScopedConnectors fakes({
      .grpc = [](const Context&, Options) -> Result<TransportPtr> {
        return Error{"connection refused"};
      },
      .ws = [](const Context& c, Options o) { return detail::connectWsWith(c, o, kFast); },
      .poll = [](const Context&, Options) -> Result<TransportPtr> {
        ADD_FAILURE() << "long polling must not be tried";
        return Error{"poll"};
      },
  });
  auto t = ConnectWithFallback(Context::background(), options());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text, "Invalid or Revoked API Key");
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "Transport [grpc] unavailable (connection refused) — falling back..."}));
}

TEST_F(WsRelayTest, CascadeFallsBackToWebSocketAndPastAMissingEndpoint) {
  // Nothing listens at the gRPC address: the real gRPC connector fails, WebSocket takes over.
  Options o = options();
  o.GRPCAddress = "127.0.0.1:" + std::to_string(tarn::testing::refusedPort());
  auto t = ConnectWithFallback(Context::background(), o);
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_EQ((*t)->Session().Transport, "websocket");
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].rfind("Transport [grpc] unavailable (", 0), 0u) << logs()[0];
  (void)(*t)->Close();

  // A relay without the endpoint: 404 on the upgrade, and long polling takes over.
  relay::WsFaults missing;
  missing.missing = true;
  ws_->armFaults(missing);
  auto p = ConnectWithFallback(Context::background(), o);
  ASSERT_TRUE(p.ok()) << p.error().text;
  EXPECT_EQ((*p)->Session().Transport, "http-poll");
  ASSERT_EQ(logs().size(), 3u);
  EXPECT_EQ(logs()[2].rfind("Transport [ws] unavailable (", 0), 0u) << logs()[2];
  EXPECT_NE(logs()[2].find("404"), std::string::npos) << logs()[2];
  auto res = send("/t/mine/polled", "p");
  ASSERT_TRUE(res.ok()) << res.error().text;
  EXPECT_EQ(res->body, "echo:p");
  (void)(*p)->Close();
}

} // namespace
} // namespace tarn::transport
