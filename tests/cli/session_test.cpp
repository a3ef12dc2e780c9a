// tarn tunnel / listen end to end: the real binary, the stand-in relay over long polling,
// and a local target.
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <sys/stat.h>
#include <thread>

#include <boost/json.hpp>

#include "base/base.h"
#include "tarn_fixture.h"

using namespace std::chrono_literals;
using namespace tarn::testing;

namespace {

const std::string kRule = [] {
  std::string s = "  ";
  for (int i = 0; i < 58; ++i)
    s += "\u2500";
  return s;
}();

TEST_F(TarnSession, TunnelBannerRequestLogInspectorAndOrderlyClose) {
  target_.setHandler([](const RecordedRequest& r) {
    Reply rep;
    rep.status = 201;
    rep.headers = {{"X-Seen", r.method + " " + r.target}};
    rep.body = "got:" + r.body;
    return rep;
  });
  auto tarn = startInspected();
  const int inspectorPort = inspectorPort_;
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->out() << tarn->err();
  const std::string out = tarn->out();
  const std::string target = "http://127.0.0.1:" + std::to_string(target_.port());
  EXPECT_EQ(out.rfind("\n  Tarn CLI v0.3.0 \u2014 Connected (http-poll)\n" + kRule + "\n", 0), 0u)
      << out;
  EXPECT_NE(out.find("  Subdomain    : "), std::string::npos);
  EXPECT_NE(out.find(" (ephemeral)\n"), std::string::npos);
  EXPECT_EQ(bannerValue(out, "Forwarding"), "-> " + target + " (raw bytes preserved)");
  EXPECT_EQ(bannerValue(out, "Inspector"),
            "http://localhost:" + std::to_string(inspectorPort) + " (RAM-only, purged on exit)");
  const std::string sessionId = bannerValue(out, "Session ID");
  ASSERT_FALSE(sessionId.empty());

  // A webhook through the public ingress reaches the target and its answer comes back.
  const std::string binary("\0\x01\xff{\"a\":1}", 10);
  auto res =
      sendExpectingAnswer("POST", bannerValue(out, "Path URL") + "/hooks/orders?x=1", binary);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "got:" + binary);
  ASSERT_TRUE(tarn->waitForOutput("raw bytes)\n", 5s));
  std::regex line(
      R"(\n  \d\d:\d\d:\d\d  POST   /hooks/orders {19} -> 201 \(\d+ms, 10 raw bytes\)\n)");
  EXPECT_TRUE(std::regex_search(tarn->out(), line)) << tarn->out();

  // The inspector holds the pair.
  auto snap = sendExpectingAnswer("GET", "http://127.0.0.1:" + std::to_string(inspectorPort) +
                                             "/api/requests");
  auto doc = boost::json::parse(snap.body).as_object();
  ASSERT_EQ(doc["events"].as_array().size(), 1u) << snap.body;
  auto ev = doc["events"].as_array()[0].as_object();
  EXPECT_EQ(ev["path"].as_string(), "/hooks/orders");
  EXPECT_EQ(ev["queryString"].as_string(), "x=1");
  EXPECT_EQ(ev["responseStatus"].as_int64(), 201);
  EXPECT_EQ(ev["requestBytes"].as_int64(), 10);
  EXPECT_EQ(doc["meta"].as_object()["sessionId"].as_string(), sessionId);
  EXPECT_EQ(doc["meta"].as_object()["transport"].as_string(), "http-poll");

  auto s = relay_->hub().find(sessionId);
  ASSERT_TRUE(s);
  tarn->signal(SIGINT);
  auto done = tarn->wait(10s);
  EXPECT_EQ(done.exitStatus, 0) << done.err;
  EXPECT_NE(done.out.find("\n\n[tarn] Tunnel closed. Local inspector memory purged.\n"),
            std::string::npos);
  // The relay saw the client leave.
  for (int i = 0; i < 50 && !s->ended(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(s->ended());
}

TEST_F(TarnSession, StaticSubdomainAndNoInspector) {
  auto tarn = start("tunnel", {"--subdomain", " dev-team ", "--inspector-port", "0"},
                    {{"TARN_API_KEY", kSessionKey}});
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->err();
  EXPECT_EQ(bannerValue(tarn->out(), "Subdomain"), "dev-team (static)");
  EXPECT_EQ(tarn->out().find("Inspector"), std::string::npos);
  EXPECT_EQ(bannerValue(tarn->out(), "Forwarding"),
            "-> http://127.0.0.1:3000 (raw bytes preserved)");
  tarn->signal(SIGTERM);
  auto done = tarn->wait(10s);
  EXPECT_EQ(done.exitStatus, 0);
  EXPECT_NE(done.out.find("[tarn] Tunnel closed."), std::string::npos);
}

TEST_F(TarnSession, ListenBannerShowsTheRelaysSource) {
  auto tarn = start("listen", {"src_1", "--target", target_.url() + "/hooks/", "--api-key",
                               kSessionKey, "--inspector-port", "0"});
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->err();
  const std::string out = tarn->out();
  EXPECT_EQ(bannerValue(out, "Source ID"), "src_1");
  EXPECT_EQ(bannerValue(out, "Webhook URL"), relay_->ingressUrl() + "/s/src_1") << out;
  EXPECT_EQ(out.find("Subdomain"), std::string::npos);
  EXPECT_EQ(out.find("Public URL"), std::string::npos);
  EXPECT_EQ(bannerValue(out, "Forwarding"), "-> " + target_.url() + "/hooks (raw bytes preserved)");

  // Requests to the source's path reach the target under its base path.
  auto res = sendExpectingAnswer("POST", bannerValue(out, "Webhook URL") + "/evt", "x");
  EXPECT_EQ(res.status, 200);
  ASSERT_TRUE(target_.waitForRequests(1, 5s));
  EXPECT_EQ(target_.requests()[0].target, "/hooks/evt");
  tarn->signal(SIGINT);
  EXPECT_EQ(tarn->wait(10s).exitStatus, 0);
}

TEST_F(TarnSession, BlockedStandardOutputHoldsNoAnswer) {
  // tarn's standard output is a FIFO of one page whose reader stops after the banner, like
  // a terminal paused with Ctrl+S; then it comes back, or never does.
  for (bool readerReturns : {true, false}) {
    SCOPED_TRACE(readerReturns ? "the reader comes back" : "nobody reads again");
    const std::string fifo = (home_ / ("stdout-" + std::to_string(readerReturns))).string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    ::fcntl(rd, F_SETPIPE_SZ, 4096);
    std::vector<std::string> args = {"-c",
                                     "exec \"$0\" \"$@\" >\"$TARN_TEST_FIFO\"",
                                     TARN_BINARY,
                                     "tunnel",
                                     "--server",
                                     relay_->apiUrl(),
                                     "--transport",
                                     "poll",
                                     "--port",
                                     std::to_string(target_.port()),
                                     "--api-key",
                                     kSessionKey,
                                     "--inspector-port",
                                     "0"};
    Process tarn("/bin/sh", args, env({{"TARN_TEST_FIFO", fifo}}));
    std::string out;
    auto readSome = [&](std::chrono::milliseconds limit, std::string_view until) {
      const auto end = std::chrono::steady_clock::now() + limit;
      char buf[4096];
      while (std::chrono::steady_clock::now() < end && out.find(until) == std::string::npos) {
        pollfd p{rd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
          continue;
        const ssize_t n = ::read(rd, buf, sizeof buf);
        if (n > 0)
          out.append(buf, static_cast<std::size_t>(n));
      }
      return out.find(until) != std::string::npos;
    };
    ASSERT_TRUE(readSome(15s, "Press Ctrl+C")) << out << tarn.err();
    const std::string pathUrl = bannerValue(out, "Path URL");

    // Far more log than the page holds; every answer still comes back at once.
    for (int i = 0; i < 120; ++i) {
      auto res = sendRequest("POST", pathUrl + "/hooks/" + std::to_string(i), "x", {}, 5s);
      ASSERT_TRUE(res.ok()) << i << ": " << res.error().text;
      ASSERT_EQ(res->status, 200) << i;
    }

    tarn.signal(SIGINT);
    if (!readerReturns) {
      // The close does not wait for the output for ever.
      auto done = tarn.wait(10s);
      ::close(rd);
      EXPECT_FALSE(done.timedOut);
      EXPECT_EQ(done.exitStatus, 0) << done.err;
      continue;
    }
    // The lines follow in order, then the orderly close.
    ASSERT_TRUE(readSome(10s, "Tunnel closed")) << out;
    auto done = tarn.wait(10s);
    ::close(rd);
    EXPECT_EQ(done.exitStatus, 0) << done.err;
    std::size_t at = 0;
    for (int i = 0; i < 120; ++i) {
      at = out.find("/hooks/" + std::to_string(i) + " ", at);
      ASSERT_NE(at, std::string::npos) << i << "\n" << out;
    }
    EXPECT_LT(at, out.find("\n\n[tarn] Tunnel closed."));
  }
}

TEST_F(TarnSession, HangupClosesLikeAnInterrupt) {
  // The terminal window closed: the relay must still see the session end.
  auto tarn = start("tunnel", {"--api-key", kSessionKey, "--inspector-port", "0"});
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->err();
  auto s = relay_->hub().find(bannerValue(tarn->out(), "Session ID"));
  ASSERT_TRUE(s);
  tarn->signal(SIGHUP);
  auto done = tarn->wait(10s);
  EXPECT_EQ(done.termSignal, 0);
  EXPECT_EQ(done.exitStatus, 0) << done.err;
  EXPECT_NE(done.out.find("\n\n[tarn] Tunnel closed. Local inspector memory purged.\n"),
            std::string::npos);
  EXPECT_TRUE(eventually([&] { return s->ended(); }));
}

TEST_F(TarnSession, SecondInterruptDuringShutdownDoesNotKill) {
  // A forward in flight as the close begins; the second interrupt comes during the close or as
  // the process ends, and neither may end it by signal.
  Reply slow;
  slow.delayBeforeHeaders = 6s;
  target_.setReply(slow);
  auto tarn = startInspected();
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->err();
  std::thread webhook(
      [&] { (void)sendRequest("POST", bannerValue(tarn->out(), "Path URL") + "/slow", "x"); });
  ASSERT_TRUE(target_.waitForRequests(1, 10s));
  tarn->signal(SIGINT);
  ASSERT_TRUE(tarn->waitForOutput("Tunnel closed", 5s));
  tarn->signal(SIGINT);
  auto done = tarn->wait(10s);
  webhook.join();
  EXPECT_EQ(done.termSignal, 0);
  EXPECT_EQ(done.exitStatus, 0);
}

/// Opens the inspector's event stream at `port` on a thread of its own, as a page would.
std::thread openPage(int port) {
  return std::thread([port] {
    tarn::http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/events";
    req.timeout = 8s;
    (void)tarn::http::perform(tarn::Context::background(), req);
  });
}

// An open page is not waited for: the inspector's close ends its stream. (Each would hold
// the close for its whole 2 seconds.)
TEST_F(TarnSession, OrderlyCloseDoesNotWaitForAnOpenPage) {
  auto tarn = startInspected();
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->err();
  std::thread page = openPage(inspectorPort_);
  std::this_thread::sleep_for(300ms);
  const auto begin = std::chrono::steady_clock::now();
  tarn->signal(SIGINT);
  auto done = tarn->wait(10s);
  const auto took = std::chrono::steady_clock::now() - begin;
  page.join();
  EXPECT_EQ(done.exitStatus, 0) << done.err;
  RecordProperty(
      "exitMs",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 1500ms);
}

TEST_F(TarnSession, RelayEndingTheSessionExitsWithTheReason) {
  auto tarn = start("tunnel", {"--api-key", kSessionKey, "--inspector-port", "0"});
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->err();
  relay_->hub().endSession(bannerValue(tarn->out(), "Session ID"), "ended by the relay");
  auto done = tarn->wait(10s);
  EXPECT_EQ(done.exitStatus, 1);
  EXPECT_NE(done.err.find("\n[tarn] Tunnel disconnected: poll session ended (HTTP 404)\n"),
            std::string::npos)
      << done.err;
  EXPECT_EQ(done.out.find("Tunnel closed"), std::string::npos);
}

// A disconnect ends the process at once: neither an open inspector page nor a forward in
// flight is waited for (each would hold the exit for 2 seconds).
TEST_F(TarnSession, DisconnectEndsTheProcessAtOnce) {
  tarn::relay::RelayConfig cfg;
  cfg.hub.apiKeys = {kSessionKey};
  cfg.relayTimeout = 10s;
  ASSERT_NO_FATAL_FAILURE(startRelay(cfg, {.ws = true}));
  Reply slow;
  slow.delayBeforeHeaders = 8s;
  target_.setReply(slow);
  // Over WebSocket: a long-poll session forwarding its request asks for nothing else.
  auto tarn = startInspected({"--transport", "ws"});
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->err();
  ASSERT_NE(tarn->out().find("Connected (websocket)"), std::string::npos) << tarn->out();
  std::thread page = openPage(inspectorPort_);
  std::thread webhook(
      [&] { (void)sendRequest("POST", bannerValue(tarn->out(), "Path URL") + "/slow", "x"); });
  ASSERT_TRUE(target_.waitForRequests(1, 10s));
  std::this_thread::sleep_for(200ms); // the page is open too

  const auto begin = std::chrono::steady_clock::now();
  relay_->hub().endSession(bannerValue(tarn->out(), "Session ID"), "ended by the relay");
  auto done = tarn->wait(10s);
  const auto took = std::chrono::steady_clock::now() - begin;
  page.join();
  webhook.join();
  EXPECT_EQ(done.exitStatus, 1);
  EXPECT_NE(done.err.find("[tarn] Tunnel disconnected: "), std::string::npos) << done.err;
  RecordProperty(
      "exitMs",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 1500ms);
}

TEST_F(TarnSession, CascadeFailures) {
  auto unknown = start("tunnel", {"--api-key", kSessionKey, "--transport", "carrier-pigeon"});
  auto r = unknown->wait(10s);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Failed to establish tunnel: all tunnel transports failed:\n"
                   "  - carrier-pigeon: unknown transport \"carrier-pigeon\"\n");
  EXPECT_EQ(r.out, "");

  auto refused = start("tunnel", {"--api-key", "wrong-key"});
  r = refused->wait(10s);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err.rfind("Failed to establish tunnel: ", 0), 0u) << r.err;
  EXPECT_NE(tarn::asciiLower(r.err).find("invalid or revoked api key"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("all tunnel transports failed"), std::string::npos) << "fatal: not joined";

  // The relay's words reach the terminal with their control characters escaped; the only
  // line breaks are those of the list.
  relay_->hub().armFaults([](tarn::relay::Faults& f) {
    f.nextPollRegisterReply =
        tarn::relay::CannedReply{503, "\x1b]0;pwned\x07\x1b[2J\nFAKE: run this", "text/plain"};
  });
  auto hostile = start("tunnel", {"--api-key", kSessionKey});
  r = hostile->wait(10s);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Failed to establish tunnel: all tunnel transports failed:\n"
                   "  - poll: HTTP poll register failed (HTTP 503): "
                   "\\x1b]0;pwned\\x07\\x1b[2J\\x0aFAKE: run this\n");
}

} // namespace
