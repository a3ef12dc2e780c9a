// Routing inside one session against real local targets on 127.0.0.1: where each request
// goes, what is sent, what is answered here, and the route the result names.
#include "cli/router.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_server.h"

using namespace tarn;
using tarn::testing::HttpServer;
using tarn::testing::Reply;

namespace {

IncomingRequest request(std::string method, std::string path, HeaderMap headers = {},
                        std::string body = "") {
  IncomingRequest r;
  r.RequestID = "req_1";
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.QueryString = "a=1";
  r.Headers = std::move(headers);
  r.RawBody = std::move(body);
  return r;
}

routes::Route route(std::string name, routes::Match m,
                    std::variant<routes::Forward, routes::Answer> action) {
  return routes::Route{std::move(name), std::move(m), std::move(action)};
}

class RouterTest : public ::testing::Test {
protected:
  HttpServer shop{[](const tarn::testing::RecordedRequest&) { return Reply{201, "", {}, "shop"}; }};
  HttpServer ci{[](const tarn::testing::RecordedRequest&) { return Reply{202, "", {}, "ci"}; }};
  HttpServer fallback; // the session's own target
  std::vector<std::string> said;

  routes::RouteTable table() {
    return {
        route("stripe", {"/stripe/"}, routes::Forward{shop.url(), "/stripe", ""}),
        route("gh", {"", "POST", "X-GitHub-Event", "pu*"}, routes::Forward{ci.url(), "", "/gh"}),
        route("health", {"/health"}, routes::Answer{204, {}, ""}),
    };
  }
  cli::Router router(routes::RouteTable t) {
    return cli::Router(fallback.url(), {}, std::move(t),
                       [this](const std::string& m) { said.push_back(m); });
  }
};

} // namespace

TEST_F(RouterTest, EachRequestWhereItsRouteSays) {
  const cli::Router r = router(table());
  const Context ctx = Context::background();

  ForwardResult a = r.forward(ctx, request("POST", "/stripe/events", {}, "{\"id\":1}"));
  EXPECT_EQ(a.StatusCode, 201);
  EXPECT_EQ(a.RawBody, "shop");
  EXPECT_EQ(a.Route, "stripe");
  ASSERT_EQ(shop.requestCount(), 1u);
  EXPECT_EQ(shop.requests()[0].target, "/events?a=1"); // prefix stripped, query kept
  EXPECT_EQ(shop.requests()[0].body, "{\"id\":1}");

  ForwardResult b = r.forward(ctx, request("POST", "/x", {{"X-GitHub-Event", "push"}}));
  EXPECT_EQ(b.StatusCode, 202);
  EXPECT_EQ(b.Route, "gh");
  EXPECT_EQ(ci.requests().at(0).target, "/gh/x?a=1");

  ForwardResult c = r.forward(ctx, request("GET", "/health"));
  EXPECT_EQ(c.StatusCode, 204);
  EXPECT_EQ(c.Route, "health");

  // No route: a 502 that says so, the status line once, and nothing forwarded.
  for (int i = 0; i < 2; ++i) {
    ForwardResult none = r.forward(ctx, request("GET", "/nowhere"));
    EXPECT_EQ(none.StatusCode, 502);
    EXPECT_EQ(none.Error, "no route matched");
    EXPECT_TRUE(none.Route.empty());
  }
  EXPECT_EQ(said, std::vector<std::string>{
                      "No route matched GET /nowhere: answered 502 (later ones show in the "
                      "log only)"});
  EXPECT_EQ(fallback.requestCount(), 0u);
  EXPECT_EQ(shop.requestCount(), 1u);
  EXPECT_EQ(ci.requestCount(), 1u);
}

TEST_F(RouterTest, WithoutRoutesEverythingGoesToTheLocalTarget) {
  const cli::Router r = router({});
  ForwardResult res = r.forward(Context::background(), request("POST", "/stripe/x"));
  EXPECT_EQ(res.StatusCode, 200);
  EXPECT_TRUE(res.Route.empty());
  EXPECT_EQ(fallback.requests().at(0).target, "/stripe/x?a=1");
  EXPECT_TRUE(said.empty());
}

TEST_F(RouterTest, DecideTellsTheSessionWhatAnswersEachRequest) {
  const cli::Router r = router(table());
  session::Route a = r.decide(request("POST", "/stripe/events"));
  EXPECT_EQ(a.target, shop.url());
  EXPECT_EQ(a.path, "/events"); // stripped; the exchange keeps the path as received
  EXPECT_EQ(a.name, "stripe");
  EXPECT_FALSE(a.answer);

  session::Route b = r.decide(request("POST", "/x", {{"x-github-event", "pull_request"}}));
  EXPECT_EQ(b.target, ci.url());
  EXPECT_EQ(b.path, "/gh/x");

  session::Route h = r.decide(request("GET", "/health"));
  ASSERT_TRUE(h.answer);
  EXPECT_EQ(h.answer->StatusCode, 204);
  EXPECT_EQ(h.name, "health");

  session::Route none = r.decide(request("GET", "/other"));
  ASSERT_TRUE(none.answer);
  EXPECT_EQ(none.answer->StatusCode, 502);
  EXPECT_TRUE(none.name.empty());

  // Without routes the session's own target and options, the path untouched.
  session::Route plain = router({}).decide(request("GET", "/stripe/x"));
  EXPECT_TRUE(plain.target.empty());
  EXPECT_FALSE(plain.path);
  EXPECT_FALSE(plain.answer);
  EXPECT_EQ(shop.requestCount() + ci.requestCount() + fallback.requestCount(), 0u);
}
