// The libcurl wrapper against a real local server: redirects, body limits, proxies, time
// limits, and what it refuses to send.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "http/http.h"
#include "support/http_server.h"

namespace tarn::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::RecordedRequest;
using testing::Reply;

// Names compare exactly, case included, and the first of several equal names wins. The "<absent>"
// result lets a failed comparison tell a missing header from an empty one.
std::string headerValue(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name)
      return v;
  return "<absent>";
}

/// Sets environment variables for one scope and restores them afterwards.
class ScopedEnv {
public:
  // A null value unsets the variable for the scope. The old value is copied into a std::string
  // before the change, because a later setenv or unsetenv may invalidate the pointer getenv
  // returned.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      const char* old = std::getenv(k);
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v)
        ::setenv(k, v, 1);
      else
        ::unsetenv(k);
    }
  }
  // Restoring runs in the order of saving, so a variable should be listed once: a second entry
  // would have saved the first one's override and put that back last.
  ~ScopedEnv() {
    for (auto& [k, v] : saved_)
      v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClient, SendsOnlyWhatItIsGiven) {
  HttpServer server;
  const std::string big(3u << 20, 'b'); // large enough that libcurl would ask to Expect
  Request req;
  req.method = "POST";
  req.url = server.url() + "/upload";
  req.headers = {{"X-One", "1"}, {"x-two", "two words"}};
  req.body = big;
  req.sendBody = true;
  auto res = perform(Context::background(), req);
  ASSERT_TRUE(res.ok()) << res.error().text;
  EXPECT_EQ(res->status, 200);
  ASSERT_EQ(server.requestCount(), 1u);
  const RecordedRequest got = server.requests()[0];
  std::vector<std::string> names;
  for (const auto& [k, v] : got.headers)
    names.push_back(k);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"Host", "X-One", "x-two", "Content-Length"}));
  EXPECT_EQ(got.header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(got.body, big);
}

TEST(HttpClient, ResponseHeadersKeepOrderAndExcludeTrailers) {
  HttpServer server;
  Reply rep;
  rep.status = 207;
  rep.headers = {{"X-B", "2"}, {"x-a", "1"}, {"X-B", "3"}, {"Transfer-Encoding", "chunked"}};
  rep.autoLength = false;
  rep.body = "5\r\nhello\r\n0\r\nX-Trailer: late\r\n\r\n"; // framed by hand, with a trailer
  server.setReply(rep);
  Request req;
  req.url = server.url() + "/t";
  auto res = perform(Context::background(), req);
  ASSERT_TRUE(res.ok()) << res.error().text;
  EXPECT_EQ(res->status, 207);
  EXPECT_EQ(res->body, "hello");
  EXPECT_TRUE(res->bodyError.empty());
  EXPECT_EQ(
      res->headers,
      (HeaderList{{"X-B", "2"}, {"x-a", "1"}, {"X-B", "3"}, {"Transfer-Encoding", "chunked"}}));
}

TEST(HttpClient, EndlessResponseHeadersAreRefused) {
  HttpServer server;
  Reply rep;
  std::string raw = "HTTP/1.1 200 OK\r\n";
  const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  while (raw.size() < (3u << 20))
    raw += line;
  rep.raw = raw + "Content-Length: 0\r\n\r\n";
  rep.close = true;
  server.setReply(rep);
  Request req;
  req.url = server.url() + "/h";
  req.timeout = 10s;
  auto res = perform(Context::background(), req);
  // libcurl bounds the header block itself (300 KiB in 7.88).
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().text.find("header"), std::string::npos) << res.error().text;
}

TEST(HttpClient, RedirectsOnlyWhenAskedAndAuthorizationStaysWithTheHost) {
  HttpServer other;
  HttpServer server([&](const RecordedRequest& r) {
    Reply rep;
    if (r.target == "/start") {
      rep.status = 302;
      rep.headers = {{"Location", "/same-host"}};
    } else if (r.target == "/same-host") {
      rep.status = 301;
      // localhost is another host name for the same machine: credentials must not follow
      rep.headers = {{"Location", "http://localhost:" + std::to_string(other.port()) + "/end"}};
    } else if (r.target == "/loop") {
      rep.status = 307;
      rep.headers = {{"Location", "/loop"}};
    } else if (r.target == "/to-file") {
      rep.status = 302;
      rep.headers = {{"Location", "file:///etc/hostname"}};
    }
    return rep;
  });
  Request req;
  req.url = server.url() + "/start";
  req.headers = {{"Authorization", "Bearer secret"}};

  auto answer = perform(Context::background(), req);
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(headerValue(*answer, "Location"), "/same-host");
  EXPECT_EQ(server.requestCount(), 1u);

  req.maxRedirects = 10;
  auto followed = perform(Context::background(), req);
  ASSERT_TRUE(followed.ok()) << followed.error().text;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->effectiveUrl, "http://localhost:" + std::to_string(other.port()) + "/end");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].target, "/same-host");
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer secret");
  ASSERT_EQ(other.requestCount(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt);

  struct Row {
    const char* path;
  } failing[] = {{"/loop"}, {"/to-file"}};
  for (const auto& row : failing) {
    SCOPED_TRACE(row.path);
    req.url = server.url() + row.path;
    auto res = perform(Context::background(), req);
    EXPECT_FALSE(res.ok());
  }
}

TEST(HttpClient, BodyLimitsStopReadingWithoutError) {
  // Endless bodies: only a client that stops by itself comes back.
  HttpServer server([](const RecordedRequest& r) {
    Reply rep;
    rep.status = r.target == "/ok" ? 200 : 401;
    rep.body = std::string(600, 'a');
    rep.endless = true;
    return rep;
  });
  struct Row {
    const char* name;
    std::string path;
    std::size_t maxBody;
    bool readBody;
    long readFromStatus;
    long status;
    std::size_t bodySize;
  } rows[] = {
      {"capped", "/err", 512, true, 0, 401, 512},
      {"headers only", "/err", 512, false, 0, 401, 0},
      {"error body read", "/err", 512, true, 400, 401, 512},
      {"success body skipped", "/ok", 512, true, 400, 200, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Request req;
    req.url = server.url() + row.path;
    req.timeout = 10s;
    req.maxBodyBytes = row.maxBody;
    req.readBody = row.readBody;
    req.readBodyFromStatus = row.readFromStatus;
    auto res = perform(Context::background(), req);
    ASSERT_TRUE(res.ok()) << res.error().text;
    EXPECT_EQ(res->status, row.status);
    EXPECT_EQ(res->body, std::string(row.bodySize, 'a'));
    EXPECT_TRUE(res->bodyError.empty()) << res->bodyError;
  }
}

TEST(HttpClient, TimeLimitsBeforeAndAfterTheHeaders) {
  HttpServer server(testing::slowReplies({.lateHeadersTarget = "/late-headers",
                                          .headersDelay = 3s,
                                          .body = "abcdef",
                                          .stallAfter = 3,
                                          .stall = 3s}));
  Request req;
  req.timeout = 200ms;
  req.url = server.url() + "/late-headers";
  auto late = perform(Context::background(), req);
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().text.find("Timeout"), std::string::npos) << late.error().text;

  req.url = server.url() + "/late-body";
  auto partial = perform(Context::background(), req);
  ASSERT_TRUE(partial.ok()) << partial.error().text;
  EXPECT_EQ(partial->body, "abc");
  EXPECT_FALSE(partial->bodyError.empty());

  // The context's deadline counts as well, with the context's own words.
  req.timeout = 0ms;
  req.url = server.url() + "/late-headers";
  const auto start = std::chrono::steady_clock::now();
  auto ctxLate = perform(Context::withTimeout(Context::background(), 200ms), req);
  ASSERT_FALSE(ctxLate.ok());
  EXPECT_EQ(ctxLate.error().text, "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HttpClient, RefusesRequestsItCannotSendSafely) {
  HttpServer server;
  struct Row {
    const char* name;
    std::string method, url;
    HeaderList headers;
  } rows[] = {
      {"file scheme", "GET", "file:///etc/passwd", {}},
      {"ftp scheme", "GET", "ftp://127.0.0.1/x", {}},
      {"no scheme", "GET", "127.0.0.1:1/x", {}},
      {"method with space", "GE T", server.url() + "/x", {}},
      {"empty method", "", server.url() + "/x", {}},
      {"CR LF in value", "GET", server.url() + "/x", {{"X-A", "1\r\nX-B: 2"}}},
      {"NUL in value",
       "GET",
       server.url() + "/x",
       {{"X-A", std::string("1\0"
                            "2",
                            3)}}},
      {"empty name", "GET", server.url() + "/x", {{"", "v"}}},
      {"space in URL", "GET", server.url() + "/a b", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Request req;
    req.method = row.method;
    req.url = row.url;
    req.headers = row.headers;
    auto res = perform(Context::background(), req);
    ASSERT_FALSE(res.ok());
    EXPECT_FALSE(res.error().text.empty());
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HttpClient, EnvironmentProxyAppliesUnlessTheHostIsLoopback) {
  HttpServer proxy; // answers whatever it is asked, recording the absolute-form target
  const std::string farTarget =
      "http://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/via?q=1";
  ScopedEnv env{{"http_proxy", proxy.url().c_str()},
                {"HTTP_PROXY", nullptr},
                {"no_proxy", nullptr},
                {"NO_PROXY", nullptr}};
  Request req;
  req.url = farTarget;
  req.directForLoopback = false;
  auto viaProxy = perform(Context::background(), req);
  ASSERT_TRUE(viaProxy.ok()) << viaProxy.error().text;
  ASSERT_EQ(proxy.requestCount(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, farTarget);

  req.directForLoopback = true;
  auto direct = perform(Context::background(), req);
  EXPECT_FALSE(direct.ok()); // nothing listens there, and the proxy was not asked
  EXPECT_EQ(proxy.requestCount(), 1u);
}

TEST(HttpClient, LoopbackHosts) {
  // The false rows cover near misses: an octet above 255, an address of three parts, and a name
  // that merely starts with "localhost". IPv6 loopback counts with and without the URL brackets.
  struct Row {
    std::string host;
    bool loopback;
  } rows[] = {{"localhost", true},
              {"LOCALHOST", true},
              {"127.0.0.1", true},
              {"127.1.2.3", true},
              {"[::1]", true},
              {"::1", true},
              {"128.0.0.1", false},
              {"127.0.0.256", false},
              {"127.0.0", false},
              {"example.com", false},
              {"localhost.example", false},
              {"", false}};
  for (const auto& row : rows)
    EXPECT_EQ(isLoopbackHost(row.host), row.loopback) << row.host;
}

} // namespace
} // namespace tarn::http
