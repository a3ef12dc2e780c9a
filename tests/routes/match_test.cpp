/*
 * Checks how a request finds its route and what becomes of it then: matching a single rule,
 * picking the first rule of a table that fits, rewriting the path for a forward, and building an
 * answer without a target. The helpers build bare requests and forwarding routes, so each case
 * shows only the parts it tests.
 */
#include "routes/routes.h"

#include <string>

#include <gtest/gtest.h>

using namespace tarn;
using namespace tarn::routes;

namespace {

IncomingRequest request(std::string method, std::string path, HeaderMap headers = {}) {
  IncomingRequest r;
  r.RequestID = "req_1";
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.Headers = std::move(headers);
  return r;
}

// The name is derived from r.match, not from `m`, which has already been moved from.
Route forwardTo(std::string target, Match m) {
  Route r;
  r.match = std::move(m);
  r.name = defaultName(r.match);
  r.action = Forward{std::move(target), "", ""};
  return r;
}

} // namespace

TEST(RouteMatch, Table) {
  struct Row {
    const char* name;
    // Filled by position: path, method, header name, header value. An empty part tests nothing, so
    // {"", "post"} restricts the method alone.
    Match match;
    IncomingRequest req;
    bool want;
  } rows[] = {
      {"empty match takes all", {}, request("GET", "/x"), true},
      {"prefix", {"/stripe/"}, request("POST", "/stripe/events"), true},
      {"prefix is not a segment test", {"/stripe"}, request("POST", "/stripes"), true},
      {"prefix misses", {"/stripe/"}, request("POST", "/github/push"), false},
      {"glob whole path", {"/hooks/*/in"}, request("POST", "/hooks/a/in"), true},
      {"glob anchored at end", {"/hooks/*/in"}, request("POST", "/hooks/a/in/x"), false},
      {"method any case", {"", "post"}, request("POST", "/"), true},
      {"method differs", {"", "POST"}, request("GET", "/"), false},
      {"header exact, name any case",
       {"", "", "X-GitHub-Event", "push"},
       request("POST", "/", {{"x-github-event", "push"}}),
       true},
      {"header value differs",
       {"", "", "X-GitHub-Event", "push"},
       request("POST", "/", {{"x-github-event", "pull_request"}}),
       false},
      {"header glob",
       {"", "", "Stripe-Event", "invoice.*"},
       request("POST", "/", {{"Stripe-Event", "invoice.paid"}}),
       true},
      {"header missing", {"", "", "X-GitHub-Event", "*"}, request("POST", "/"), false},
      {"all parts must hold",
       {"/gh/", "POST", "X-GitHub-Event", "push"},
       request("GET", "/gh/x", {{"x-github-event", "push"}}),
       false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(matches(r.match, r.req), r.want) << r.name;

  IncomingRequest noHeaders = request("POST", "/");
  // Differs from the "header missing" row, where the map exists but is empty. Here there is no map
  // at all, and a header test must fail rather than read through it.
  noHeaders.Headers.reset(); // the relay sent none
  EXPECT_FALSE(matches({"", "", "X-A", "1"}, noHeaders));
}

TEST(RouteMatch, FirstMatchWins) {
  RouteTable table{
      forwardTo("http://localhost:4000", {"", "", "X-GitHub-Event", "push"}),
      forwardTo("http://localhost:3000", {"/stripe/"}),
      forwardTo("http://localhost:5000", {}),
  };
  auto target = [&](const IncomingRequest& req) {
    const Route* r = firstMatch(table, req);
    return r ? std::get<Forward>(r->action).target : std::string("none");
  };
  // This request fits all three routes, by header, by prefix and by the empty match, so only the
  // table's order decides.
  EXPECT_EQ(target(request("POST", "/stripe/x", {{"x-github-event", "push"}})),
            "http://localhost:4000");
  EXPECT_EQ(target(request("POST", "/stripe/x")), "http://localhost:3000");
  EXPECT_EQ(target(request("POST", "/other")), "http://localhost:5000");
  // Without the catch-all at the end, /other fits neither the header route nor /stripe/, and the
  // result is a null pointer that callers must check.
  table.pop_back();
  EXPECT_EQ(firstMatch(table, request("POST", "/other")), nullptr);
}

// The prefix is stripped first and the new one added after: /stripe/events becomes /events, then
// /v2/events. Joining keeps a single slash, so /api/ and /events give /api/events, and a path
// stripped to nothing becomes "/".
TEST(RouteMatch, RewritePath) {
  struct Row {
    const char *strip, *add, *path, *want;
  } rows[] = {
      {"", "", "/stripe/x?not-a-query", "/stripe/x?not-a-query"}, // untouched
      {"", "", "", ""},
      {"/stripe", "", "/stripe/events", "/events"},
      {"/stripe/", "", "/stripe/events", "/events"},
      {"/stripe", "", "/stripe", "/"},
      {"/stripe", "", "/github/x", "/github/x"}, // no prefix, nothing stripped
      {"", "/api/", "/events", "/api/events"},
      {"/stripe", "/v2", "/stripe/events", "/v2/events"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(rewritePath(Forward{"http://t", r.strip, r.add}, r.path), r.want)
        << r.strip << " " << r.add << " " << r.path;
}

TEST(RouteAnswer, LocalAnswerAndNoRoute) {
  const IncomingRequest req = request("POST", "/health");
  Answer a;
  a.status = 200;
  a.body = std::string("{\"ok\":true}");
  a.contentType = "application/json";
  ForwardResult r = answerLocally(req, a);
  EXPECT_EQ(r.RequestID, "req_1");
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.RawBody, "{\"ok\":true}");
  // Compares the pointers, since equal text would not show whether the body had been copied.
  EXPECT_EQ(r.RawBody.shared(), a.body.shared()); // shared, not copied
  EXPECT_EQ(r.Headers->at("content-type"), "application/json");
  EXPECT_TRUE(r.Error.empty());

  // With no content type the header map is present but empty, unlike the reset map above.
  ForwardResult drop = answerLocally(req, Answer{204, {}, ""});
  EXPECT_EQ(drop.StatusCode, 204);
  EXPECT_TRUE(drop.RawBody.empty());
  EXPECT_TRUE(drop.Headers->empty());

  // Unlike a local answer, this one also sets Error, so a request without a route can be told from
  // a configured 502.
  ForwardResult none = noRouteMatched(req);
  EXPECT_EQ(none.StatusCode, 502);
  EXPECT_EQ(none.Error, "no route matched");
  EXPECT_EQ(none.RawBody, "{\"error\":\"no route matched\"}");
}
