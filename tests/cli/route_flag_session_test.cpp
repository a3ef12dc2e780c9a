// tarn tunnel --route end to end: the real binary and the stand-in relay, two local targets.
#include <csignal>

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
  EXPECT_NE(tarn->err().find("[tarn] No route matched GET /github/push: answered 502"),
            std::string::npos)
      << tarn->err();

  auto snap = sendExpectingAnswer("GET", inspectorBase() + "/api/requests");
  auto events = boost::json::parse(snap.body).as_object()["events"].as_array();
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
