// tarn tunnel --route end to end: the real binary and the stand-in relay, two local targets.
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "tarn_fixture.h"

using namespace std::chrono_literals;
using namespace tarn::testing;

namespace {

TEST_F(TarnSession, RouteFlagsSendEachRequestWhereTheFirstMatchSays) {
  HttpServer github([](const RecordedRequest& r) { return Reply{202, "", {}, "gh:" + r.body}; });
  target_.setHandler([](const RecordedRequest& r) { return Reply{201, "", {}, "shop:" + r.body}; });
  auto tarn = startInspected({"--route", "/stripe/=" + target_.url(),            //
                              "--route", "POST /github/*=" + github.url() + "/", //
                              "--route", "/health=204",                          //
                              "--route", "/mock=200:{\"ok\":true}"});
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->out() << tarn->err();
  const std::string out = tarn->out();
  EXPECT_EQ(bannerValue(out, "Forwarding"),
            "by route, the first that matches (raw bytes preserved)");
  EXPECT_EQ(bannerValue(out, "Routes"), "/stripe/ -> " + target_.url());
  const std::string base = bannerValue(out, "Path URL");

  const std::string binary("\0\x01\xff{\"a\":1}", 10);
  auto a = sendExpectingAnswer("POST", base + "/stripe/ev?x=1", binary);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "shop:" + binary);
  auto b = sendExpectingAnswer("POST", base + "/github/push", "p");
  EXPECT_EQ(b.status, 202);
  EXPECT_EQ(b.body, "gh:p");
  // GET does not match the POST-only route: nothing takes it.
  auto c = sendExpectingAnswer("GET", base + "/github/push");
  EXPECT_EQ(c.status, 502);
  EXPECT_NE(c.body.find("no route matched"), std::string::npos) << c.body;
  auto d = sendExpectingAnswer("POST", base + "/health", "x");
  EXPECT_EQ(d.status, 204);
  auto e = sendExpectingAnswer("GET", base + "/mock");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body, "{\"ok\":true}");

  ASSERT_EQ(target_.requestCount(), 1u);
  EXPECT_EQ(target_.requests()[0].target, "/stripe/ev?x=1");
  EXPECT_EQ(target_.requests()[0].body, binary);
  ASSERT_EQ(github.requestCount(), 1u);
  EXPECT_EQ(github.requests()[0].target, "/github/push");

  ASSERT_TRUE(tarn->waitForOutput("[route: /mock]", 5s)) << tarn->out();
  const std::string log = tarn->out();
  EXPECT_NE(log.find("-> 201 ("), std::string::npos);
  EXPECT_NE(log.find("raw bytes) [route: /stripe/]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("raw bytes) [route: POST /github/*]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("raw bytes) [route: /health]\n"), std::string::npos) << log;
  // Standard error has a writer of its own, and the inspector records an exchange after its
  // line is queued: both are waited for.
  EXPECT_TRUE(
      tarn->waitForOutput("[tarn] No route matched GET /github/push: answered 502", 5s, true))
      << tarn->err();
  boost::json::array events;
  EXPECT_TRUE(eventually([&] {
    auto snap = sendExpectingAnswer("GET", inspectorBase() + "/api/requests");
    events = boost::json::parse(snap.body).as_object()["events"].as_array();
    return events.size() == 5u;
  })) << events.size();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[4].as_object()["route"].as_string(), "/stripe/");
  EXPECT_FALSE(events[2].as_object().contains("route")); // the one no route took

  tarn->signal(SIGINT);
  EXPECT_EQ(tarn->wait(10s).exitStatus, 0);
}

TEST_F(TarnSession, BadRouteFlagIsAFlagError) {
  auto tarn = start("tunnel", {"--api-key", kSessionKey, "--route", "stripe=http://x"});
  auto done = tarn->wait(10s);
  EXPECT_EQ(done.exitStatus, 2);
  EXPECT_NE(done.err.find("invalid value \"stripe=http://x\" for flag -route: the path "
                          "\"stripe\" must start with \"/\" (or be * for any)"),
            std::string::npos)
      << done.err;
}

} // namespace

namespace {

// Routes to two targets share the session's one forward loop: a target that has not answered
// yet holds up no request for another. The slow one answers only once the fast one's answer
// is back (or after a bound), and says which it saw.
TEST_F(TarnSession, ASlowTargetDoesNotHoldUpAnotherOnesRequests) {
  std::mutex mu;
  std::condition_variable cv;
  bool fastAnswered = false;
  HttpServer slow([&](const RecordedRequest&) {
    std::unique_lock<std::mutex> lk(mu);
    const bool seen = cv.wait_for(lk, 10s, [&] { return fastAnswered; });
    return Reply{200, "", {}, seen ? "after fast" : "fast never came"};
  });
  HttpServer fast([](const RecordedRequest&) { return Reply{200, "", {}, "fast"}; });
  // Over WebSocket requests are forwarded side by side (long polling takes them in turn).
  tarn::relay::RelayConfig cfg;
  cfg.hub.apiKeys = {kSessionKey};
  cfg.relayTimeout = std::chrono::seconds(20);
  ASSERT_NO_FATAL_FAILURE(startRelay(cfg, RelayEndpoints{.ws = true}));
  auto tarn = startInspected(
      {"--transport", "ws", "--route", "/slow/=" + slow.url(), "--route", "/fast/=" + fast.url()});
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->out() << tarn->err();
  const std::string base = bannerValue(tarn->out(), "Path URL");

  std::string slowBody;
  std::thread slowSender(
      [&] { slowBody = sendExpectingAnswer("POST", base + "/slow/x", "s").body; });
  ASSERT_TRUE(eventually([&] { return slow.requestCount() == 1; }, 10s));
  auto f = sendExpectingAnswer("POST", base + "/fast/x", "f");
  EXPECT_EQ(f.body, "fast");
  {
    std::lock_guard<std::mutex> lk(mu);
    fastAnswered = true;
  }
  cv.notify_all();
  slowSender.join();
  EXPECT_EQ(slowBody, "after fast");
  tarn->signal(SIGINT);
  EXPECT_EQ(tarn->wait(10s).exitStatus, 0);
}

} // namespace
