// ForwardRaw against a real local HTTP server: what reaches the target, what comes back.

#include <boost/json.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "forwarder/forwarder.h"
#include "support/clock_tick.h"
#include "support/http_server.h"
#include "support/no_descriptor_left.h"

namespace tarn::forwarder {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::kClockTick;
using testing::NoDescriptorLeft;
using testing::RecordedRequest;
using testing::Reply;

// Every request carries the ID "req-1" unless a test changes it, and several tests look for that
// value in the result. Headers are left as constructed.
IncomingRequest request(std::string method, std::string path, std::string query = "",
                        std::string body = "") {
  IncomingRequest r;
  r.RequestID = "req-1";
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.QueryString = std::move(query);
  r.RawBody = std::move(body);
  return r;
}

/// The single "error" string of a failure body; fails the test if the body is not exactly
/// one JSON object with that one key.
std::string errorField(const ForwardResult& r) {
  // With an error code, malformed JSON becomes a test failure instead of an exception.
  boost::system::error_code ec;
  auto v = boost::json::parse(r.RawBody.view(), ec);
  EXPECT_FALSE(ec) << "not JSON: " << r.RawBody;
  // The size check comes before the lookup so that an extra key is rejected too. The empty string
  // returned here makes the caller's own comparison fail as well.
  if (ec || !v.is_object() || v.as_object().size() != 1 || !v.as_object().contains("error")) {
    ADD_FAILURE() << "unexpected body: " << r.RawBody;
    return {};
  }
  return std::string(v.as_object().at("error").as_string());
}

// What a forward that got no answer looks like: status 502, a single JSON content type, a
// non-empty Error and a body on one line. Error is what tells it from a 502 sent by the target,
// which leaves Error empty. The ASSERT leaves this helper but not the calling test.
void expectFailureShape(const ForwardResult& r) {
  EXPECT_EQ(r.StatusCode, 502);
  ASSERT_TRUE(r.Headers.has_value());
  EXPECT_EQ(*r.Headers, (HeaderMap{{"content-type", "application/json"}}));
  EXPECT_FALSE(r.Error.empty());
  EXPECT_EQ(r.RawBody.view().find('\n'), std::string::npos);
}

TEST(ForwardRawUrl, JoinsTargetPathAndQuery) {
  HttpServer server;
  struct Row {
    const char* name;
    std::string base, path, query, expected;
  } rows[] = {
      {"plain", "", "/hooks/orders", "a=1", "/hooks/orders?a=1"},
      {"query with leading ?", "", "/hooks/orders", "?a=1", "/hooks/orders?a=1"},
      {"only one ? removed", "", "/p", "??a", "/p??a"},
      {"query exactly ?", "", "/p", "?", "/p?"},
      {"two trailing slashes", "//", "/x", "", "/x"},
      {"base path with slash", "/webhooks/", "/x", "", "/webhooks/x"},
      {"base path run of slashes", "/webhooks///", "/x", "b=2", "/webhooks/x?b=2"},
      {"empty path", "", "", "", "/"},
      {"empty path with base", "/webhooks", "", "", "/webhooks/"},
      {"relative path", "", "x", "", "/x"},
      {"? inside the path", "", "/a?b=1", "", "/a?b=1"},
      {"fragment not sent", "", "/a#frag", "", "/a"},
      {"dot segments kept", "", "/a/../b/./c", "", "/a/../b/./c"},
      {"escapes kept", "", "/x%2Fy%20z", "q=%41&r=%zz", "/x%2Fy%20z?q=%41&r=%zz"},
      {"double slash path", "", "//double", "", "//double"},
      {"space and non-ASCII escaped upper-case", "", "/a b/caf\xc3\xa9", "q=a b&c=\xc3\xa9",
       "/a%20b/caf%C3%A9?q=a%20b&c=%C3%A9"},
      {"punctuation a URL cannot carry raw", "", "/x\"<>`{|}", "k={\"v\"}|<>`",
       "/x%22%3C%3E%60%7B%7C%7D?k=%7B%22v%22%7D%7C%3C%3E%60"},
      {"existing escapes kept in their case", "", "/caf%c3%a9 x", "a=%e9%2F",
       "/caf%c3%a9%20x?a=%e9%2F"},
      {"raw bytes beyond UTF-8", "", "/\x80\xff", "", "/%80%FF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = ForwardRaw(Context::background(), server.url() + row.base,
                          request("GET", row.path, row.query));
    EXPECT_EQ(res.StatusCode, 200) << res.RawBody;
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back().target, row.expected);
  }
}

TEST(ForwardRawUrl, UnbuildableRequestsAreNotSent) {
  HttpServer server;
  struct Row {
    const char* name;
    std::string method, path, query, detail;
  } rows[] = {
      {"space in method", "PO ST", "/x", "", "invalid method"},
      {"quote in method", "GE\"T", "/x", "", "invalid method"},
      {"control char in path", "GET",
       "/a\x01"
       "b",
       "", "invalid control character in URL"},
      {"newline in query", "GET", "/a", "x=1\r\nHost: evil", "invalid control character in URL"},
      {"DEL in path", "GET", "/a\x7f", "", "invalid control character in URL"},
      {"bad escape in path", "GET", "/a%zz", "", "invalid URL escape \"%zz\""},
      {"truncated escape", "GET", "/a%4", "", "invalid URL escape \"%4\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto req = request(row.method, row.path, row.query, "body");
    req.RequestID = std::string("id-") + row.name;
    auto res = ForwardRaw(Context::background(), server.url(), req);
    expectFailureShape(res);
    EXPECT_EQ(res.RequestID, req.RequestID);
    EXPECT_NE(res.Error.find(row.detail), std::string::npos) << res.Error;
    EXPECT_EQ(errorField(res), "invalid forward request: " + res.Error);
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(ForwardRawBody, BodyAndLengthFollowTheMethod) {
  HttpServer server;
  struct Row {
    const char* name;
    std::string method, body;
    std::string sentMethod, sentBody;
    std::optional<std::string> length;
  } rows[] = {
      {"POST empty declares 0", "POST", "", "POST", "", "0"},
      {"PUT empty declares 0", "PUT", "", "PUT", "", "0"},
      {"PATCH empty declares 0", "PATCH", "", "PATCH", "", "0"},
      {"DELETE empty declares nothing", "DELETE", "", "DELETE", "", std::nullopt},
      {"GET empty declares nothing", "GET", "", "GET", "", std::nullopt},
      {"POST with body", "POST", "{\"a\":1}", "POST", "{\"a\":1}", "7"},
      {"DELETE with body", "DELETE", "gone", "DELETE", "gone", "4"},
      {"GET drops the body", "GET", "ignored", "GET", "", std::nullopt},
      {"HEAD drops the body", "HEAD", "ignored", "HEAD", "", std::nullopt},
      {"lower-case get sends it", "get", "abc", "get", "abc", "3"},
      {"Head sends it", "Head", "abc", "Head", "abc", "3"},
      {"empty method is GET, body kept", "", "abc", "GET", "abc", "3"},
      {"empty method, no body", "", "", "GET", "", std::nullopt},
      {"custom method", "PURGE", "xy", "PURGE", "xy", "2"},
      {"lower-case post without body", "post", "", "post", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res =
        ForwardRaw(Context::background(), server.url(), request(row.method, "/m", "", row.body));
    EXPECT_EQ(res.StatusCode, 200) << res.RawBody;
    EXPECT_TRUE(res.Error.empty()) << res.Error;
    ASSERT_FALSE(server.requests().empty());
    const RecordedRequest got = server.requests().back();
    EXPECT_EQ(got.method, row.sentMethod);
    EXPECT_EQ(got.body, row.sentBody);
    EXPECT_EQ(got.header("Content-Length"), row.length);
    EXPECT_EQ(got.count("Transfer-Encoding"), 0u);
    EXPECT_EQ(got.count("Content-Type"), 0u);
    EXPECT_EQ(got.count("Expect"), 0u);
  }
}

TEST(ForwardRawBody, EveryByteValueRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i)
    bytes.push_back(static_cast<char>(i));
  bytes += bytes; // NUL in the middle as well as at the start
  HttpServer server([](const RecordedRequest& r) {
    Reply rep;
    rep.headers = {{"Content-Type", "application/octet-stream"}};
    rep.body = r.body;
    return rep;
  });
  auto res = ForwardRaw(Context::background(), server.url(), request("POST", "/bin", "", bytes));
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].body, bytes);
  EXPECT_EQ(res.StatusCode, 200);
  EXPECT_EQ(res.RawBody, bytes);
}

TEST(ForwardRawHeaders, OutgoingHeadersAreFilteredAndCanonical) {
  HttpServer server;
  auto req = request("POST", "/h", "", "data");
  req.Headers = HeaderMap{
      {"x-custom-header", "Some Value"},
      {"content-type", "application/json"},
      {"X-ODD-case", "v"},
      {"accept-encoding", "gzip"},
      {"user-agent", "sender/1.0"},
      {"authorization", "Bearer t"},
      {"x-empty", ""},
      // hop-by-hop, in assorted letter cases: none of these may arrive
      {"HOST", "evil.example"},
      {"Content-Length", "999"},
      {"connection", "close"},
      {"Transfer-Encoding", "chunked"},
      {"TE", "trailers"},
      {"Keep-Alive", "timeout=5"},
      {"Upgrade", "websocket"},
      {"Trailer", "X-T"},
      {"Proxy-Authorization", "Basic x"},
      {"proxy-authenticate", "Basic"},
  };
  auto res = ForwardRaw(Context::background(), server.url(), req);
  ASSERT_EQ(res.StatusCode, 200) << res.RawBody;
  ASSERT_EQ(server.requestCount(), 1u);
  const RecordedRequest got = server.requests()[0];

  std::set<std::string> names;
  for (const auto& [k, v] : got.headers)
    names.insert(k);
  // Exactly the captured end-to-end headers, canonical, plus what the client must declare.
  EXPECT_EQ(names, (std::set<std::string>{"Accept-Encoding", "Authorization", "Content-Length",
                                          "Content-Type", "Host", "User-Agent", "X-Custom-Header",
                                          "X-Empty", "X-Odd-Case"}));
  EXPECT_EQ(got.header("X-Custom-Header"), "Some Value");
  EXPECT_EQ(got.header("X-Empty"), "");
  EXPECT_EQ(got.header("User-Agent"), "sender/1.0");
  EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(got.header("Content-Length"), "4");
  EXPECT_EQ(got.body, "data");
}

TEST(ForwardRawHeaders, InvalidHeaderIsRefusedNotInjected) {
  HttpServer server;
  struct Row {
    const char* name;
    HeaderMap headers;
  } rows[] = {
      {"CRLF in value", {{"X-A", "v\r\nX-Injected: 1"}}},
      {"LF in value", {{"X-A", "v\nGET / HTTP/1.1"}}},
      {"space in name", {{"Bad Name", "v"}}},
      {"colon in name", {{"Bad:Name", "v"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto req = request("POST", "/x", "", "b");
    req.Headers = row.headers;
    auto res = ForwardRaw(Context::background(), server.url(), req);
    expectFailureShape(res);
    EXPECT_EQ(res.RequestID, "req-1");
    EXPECT_EQ(errorField(res).rfind("local target unreachable (" + server.url() + "/x): ", 0), 0u)
        << res.RawBody;
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(ForwardRawHeaders, ResponseHeadersAreLowerCasedJoinedAndFiltered) {
  HttpServer server;
  Reply rep;
  rep.status = 201;
  rep.headers = {{"Set-Cookie", "a=1; Path=/"},
                 {"X-Mixed-Case", "M"},
                 {"set-cookie", "b=2"},
                 {"Connection", "keep-alive"},
                 {"Keep-Alive", "timeout=5"},
                 {"Content-Type", "text/plain"},
                 {"Upgrade", "h2c"},
                 {"Trailer", "X-T"}};
  rep.body = "created";
  rep.chunked = true; // Transfer-Encoding must not come back either
  server.setReply(rep);
  auto res = ForwardRaw(Context::background(), server.url(), request("POST", "/c", "", "x"));
  EXPECT_EQ(res.StatusCode, 201);
  EXPECT_EQ(res.RawBody, "created");
  EXPECT_TRUE(res.Error.empty());
  ASSERT_TRUE(res.Headers.has_value());
  EXPECT_EQ(*res.Headers, (HeaderMap{{"content-type", "text/plain"},
                                     {"set-cookie", "a=1; Path=/, b=2"},
                                     {"x-mixed-case", "M"}}));
  // and with a declared length: content-length never comes back
  rep.chunked = false;
  server.setReply(rep);
  res = ForwardRaw(Context::background(), server.url(), request("GET", "/c"));
  ASSERT_TRUE(res.Headers.has_value());
  EXPECT_EQ(res.Headers->count("content-length"), 0u);
  EXPECT_EQ(res.RawBody, "created");
}

TEST(ForwardRawAnswer, AnyStatusIsTheAnswerAndRedirectsAreNotFollowed) {
  HttpServer server([](const RecordedRequest& r) {
    Reply rep;
    if (r.target == "/old") {
      rep.status = 302;
      rep.headers = {{"Location", "/new"}};
      rep.body = "moved";
    } else if (r.target == "/err") {
      rep.status = 502;
      rep.body = "upstream says no";
    } else {
      rep.status = 404;
    }
    return rep;
  });
  auto res = ForwardRaw(Context::background(), server.url(), request("POST", "/old", "", "x"));
  EXPECT_EQ(res.StatusCode, 302);
  ASSERT_TRUE(res.Headers.has_value());
  EXPECT_EQ(res.Headers->at("location"), "/new");
  EXPECT_EQ(res.RawBody, "moved");
  EXPECT_TRUE(res.Error.empty());
  EXPECT_EQ(server.requestCount(), 1u);

  res = ForwardRaw(Context::background(), server.url(), request("GET", "/err"));
  EXPECT_EQ(res.StatusCode, 502);
  EXPECT_EQ(res.RawBody, "upstream says no");
  EXPECT_TRUE(res.Error.empty());
}

TEST(ForwardRawAnswer, BodyIsCappedWithoutError) {
  HttpServer server([](const RecordedRequest& r) {
    Reply rep;
    if (r.target == "/exact") {
      rep.body.assign(kMaxResponseBody, 'e');
    } else if (r.target == "/over") {
      rep.body.assign(kMaxResponseBody + 1000, 'o');
      rep.body.back() = 'Z';
    } else {
      rep.body = "start";
      rep.endless = true; // never ends: the forwarder must stop reading by itself
    }
    return rep;
  });
  auto exact = ForwardRaw(Context::background(), server.url(), request("GET", "/exact"));
  EXPECT_EQ(exact.StatusCode, 200);
  EXPECT_EQ(exact.RawBody.size(), kMaxResponseBody);
  EXPECT_TRUE(exact.Error.empty());
  EXPECT_FALSE(exact.Truncated);

  auto over = ForwardRaw(Context::background(), server.url(), request("GET", "/over"));
  EXPECT_EQ(over.StatusCode, 200);
  EXPECT_EQ(over.RawBody, std::string(kMaxResponseBody, 'o'));
  EXPECT_TRUE(over.Error.empty());
  EXPECT_TRUE(over.Truncated);

  auto endless = ForwardRaw(Context::background(), server.url(), request("GET", "/endless"),
                            ForwardOptions{10s});
  EXPECT_EQ(endless.StatusCode, 200);
  EXPECT_EQ(endless.RawBody.size(), kMaxResponseBody);
  EXPECT_EQ(endless.RawBody.view().substr(0, 6), "startx");
  EXPECT_TRUE(endless.Error.empty());
  EXPECT_TRUE(endless.Truncated);
  EXPECT_LT(endless.LatencyMs, 10000);
}

TEST(ForwardRawAnswer, BrokenAnswersAreUnreachableOrPartialNeverLost) {
  HttpServer server([](const RecordedRequest& r) {
    Reply rep;
    if (r.target == "/drop") {
      rep.dropConnection = true;
    } else if (r.target == "/garbage") {
      rep.raw = "this is not HTTP\r\n\r\n";
      rep.close = true;
    } else if (r.target == "/short") {
      // Promises 100 bytes, sends 5, hangs up.
      rep.headers = {{"Content-Length", "100"}};
      rep.body = "short";
      rep.close = true;
    }
    return rep;
  });
  struct Row {
    std::string path;
    bool unreachable;
    std::string body;
  } rows[] = {{"/drop", true, ""}, {"/garbage", true, ""}, {"/short", false, "short"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto res = ForwardRaw(Context::background(), server.url(), request("POST", row.path, "", "x"));
    EXPECT_EQ(res.RequestID, "req-1");
    if (row.unreachable) {
      expectFailureShape(res);
      EXPECT_EQ(errorField(res),
                "local target unreachable (" + server.url() + row.path + "): " + res.Error);
    } else {
      EXPECT_EQ(res.StatusCode, 200);
      EXPECT_EQ(res.RawBody, row.body);
      EXPECT_TRUE(res.Error.empty()) << res.Error;
    }
  }
}

TEST(ForwardRawAnswer, CompressedBodiesPassThroughUntouched) {
  // Not valid gzip on purpose: a client that decoded would fail or change it.
  const std::string encoded("\x1f\x8b\x08\x00opaque\x00\xff", 12);
  HttpServer server([&](const RecordedRequest& r) {
    Reply rep;
    rep.headers = {{"Content-Encoding", "gzip"}, {"Vary", "Accept-Encoding"}};
    rep.body = r.header("Accept-Encoding") ? encoded : "plain";
    return rep;
  });
  auto asked = request("GET", "/z");
  asked.Headers = HeaderMap{{"accept-encoding", "gzip"}};
  auto res = ForwardRaw(Context::background(), server.url(), asked);
  EXPECT_EQ(res.StatusCode, 200);
  EXPECT_EQ(res.RawBody, encoded);
  ASSERT_TRUE(res.Headers.has_value());
  EXPECT_EQ(res.Headers->at("content-encoding"), "gzip");
  EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "gzip");

  // Without the sender asking, nothing asks for compression on its behalf.
  res = ForwardRaw(Context::background(), server.url(), request("GET", "/z"));
  EXPECT_EQ(res.RawBody, "plain");
  EXPECT_EQ(server.requests().back().count("Accept-Encoding"), 0u);
}

TEST(ForwardRawFailure, NothingListeningGivesUnreachableJson) {
  const std::string target =
      "http://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/base/";
  auto req = request("POST", "/hook", "a=1", "x");
  req.RequestID = "abc-123";
  auto res = ForwardRaw(Context::background(), target, req);
  expectFailureShape(res);
  EXPECT_EQ(res.RequestID, "abc-123");
  const std::string url = target.substr(0, target.size() - 1) + "/hook?a=1";
  EXPECT_EQ(errorField(res), "local target unreachable (" + url + "): " + res.Error);
  EXPECT_GE(res.LatencyMs, 0);
}

TEST(ForwardRawFailure, ErrorBodiesStayValidJson) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::refusedPort());
  struct Row {
    const char* name;
    std::string target, method, path;
    std::string prefix;
    std::string urlPath; // non-empty: the URL comes back in the message as target + this
  } rows[] = {
      {"quote and backslash in URL", dead + "/b\"s", "GET", "/a\"b\\c",
       "local target unreachable (", "/a%22b\\c"},
      {"angle brackets and ampersand", dead, "GET", "/<x>&y", "local target unreachable (",
       "/%3Cx%3E&y"},
      {"quote in method", dead, "G\"E\\T", "/", "invalid forward request: ", ""},
      {"control byte escaped", dead, "GET", "/a\x02", "invalid forward request: ", ""},
      {"invalid UTF-8", dead, "GET", "/a\xff\xfe", "local target unreachable (", "/a%FF%FE"},
      {"unsupported scheme", "ftp://127.0.0.1", "GET", "/\"q\"", "local target unreachable (",
       "/%22q%22"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = ForwardRaw(Context::background(), row.target, request(row.method, row.path));
    expectFailureShape(res);
    const std::string err = errorField(res);
    EXPECT_EQ(err.rfind(row.prefix, 0), 0u) << res.RawBody;
    if (!row.urlPath.empty()) {
      EXPECT_EQ(err, row.prefix + row.target + row.urlPath + "): " + res.Error);
    }
  }
}

TEST(ForwardRawTimeout, LateHeadersAreUnreachableLateBodyIsPartial) {
  HttpServer server(testing::slowReplies({.lateHeadersTarget = "/slow-headers",
                                          .headersDelay = 3s,
                                          .body = "hello, world",
                                          .stallAfter = 5,
                                          .stall = 3s}));
  const ForwardOptions shortLimit{300ms};
  auto headers =
      ForwardRaw(Context::background(), server.url(), request("GET", "/slow-headers"), shortLimit);
  expectFailureShape(headers);
  EXPECT_EQ(headers.RequestID, "req-1");
  EXPECT_EQ(errorField(headers).rfind("local target unreachable (", 0), 0u);
  EXPECT_GE(headers.LatencyMs, (300ms - kClockTick).count());
  EXPECT_LT(headers.LatencyMs, 2500);

  auto body =
      ForwardRaw(Context::background(), server.url(), request("GET", "/slow-body"), shortLimit);
  EXPECT_EQ(body.StatusCode, 200);
  EXPECT_EQ(body.RawBody, "hello");
  EXPECT_TRUE(body.Error.empty());
  EXPECT_EQ(body.RequestID, "req-1");
  EXPECT_GE(body.LatencyMs, (300ms - kClockTick).count());
  EXPECT_LT(body.LatencyMs, 2500);
}

TEST(ForwardRawCancel, CancellationEndsTheCallPromptly) {
  HttpServer server(testing::slowReplies({.lateHeadersTarget = "/before-headers",
                                          .headersDelay = 5s,
                                          .body = "partial-and-then-more",
                                          .stallAfter = 7,
                                          .stall = 5s}));
  struct Row {
    std::string path;
    bool unreachable;
  } rows[] = {{"/before-headers", true}, {"/mid-body", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const std::size_t before = server.requestCount();
    auto ctx = Context::withCancel(Context::background());
    std::atomic<Context::Clock::time_point> cancelledAt{};
    std::thread canceller([&] {
      // Cancel only once the target holds the request (and, mid-body, has sent a part).
      server.waitForRequests(before + 1, 5s);
      std::this_thread::sleep_for(150ms);
      cancelledAt = Context::Clock::now();
      ctx.cancel();
    });
    auto res = ForwardRaw(ctx, server.url(), request("GET", row.path));
    const auto returned = Context::Clock::now();
    canceller.join();
    EXPECT_LT(returned - cancelledAt.load(), 100ms);
    EXPECT_EQ(res.RequestID, "req-1");
    if (row.unreachable) {
      expectFailureShape(res);
      EXPECT_EQ(res.Error, "context canceled");
    } else {
      EXPECT_EQ(res.StatusCode, 200);
      EXPECT_EQ(res.RawBody, "partial");
      EXPECT_TRUE(res.Error.empty());
    }
  }
}

TEST(ForwardRawCancel, AlreadyCancelledContextSendsNothing) {
  HttpServer server;
  auto ctx = Context::withCancel(Context::background());
  ctx.cancel();
  auto res = ForwardRaw(ctx, server.url(), request("POST", "/x", "", "b"));
  expectFailureShape(res);
  EXPECT_EQ(res.RequestID, "req-1");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(ForwardRawPool, ConnectionsAreReused) {
  HttpServer server;
  for (int i = 0; i < 20; ++i) {
    auto res = ForwardRaw(Context::background(), server.url(),
                          request(i % 2 ? "POST" : "GET", "/r", "", "body"));
    ASSERT_EQ(res.StatusCode, 200);
  }
  EXPECT_EQ(server.requestCount(), 20u);
  EXPECT_EQ(server.connectionCount(), 1);
}

TEST(ForwardRawPool, ConcurrentCallsGetTheirOwnAnswers) {
  HttpServer::Options opts;
  opts.threads = 4;
  HttpServer server(opts, [](const RecordedRequest& r) {
    Reply rep;
    rep.body = r.body; // echo: each caller must get exactly its own body back
    rep.headers = {{"X-Target", r.target}};
    return rep;
  });
  constexpr int kThreads = 16, kPerThread = 25;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto req = request("POST", "/c/" + id, "", "payload " + id);
        req.RequestID = id;
        auto res = ForwardRaw(Context::background(), server.url(), req);
        if (res.StatusCode != 200 || res.RequestID != id || res.RawBody != "payload " + id ||
            !res.Headers || res.Headers->at("x-target") != "/c/" + id)
          ++mismatches;
      }
    });
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(server.requestCount(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_LE(server.connectionCount(), 2 * kThreads);
}

TEST(ForwardRawProxy, LoopbackTargetsBypassEnvironmentProxies) {
  HttpServer server;
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::refusedPort());
  // A proxy that does not exist: using it would fail the forward.
  ::setenv("http_proxy", dead.c_str(), 1);
  ::setenv("HTTP_PROXY", dead.c_str(), 1);
  ::setenv("ALL_PROXY", dead.c_str(), 1);
  auto viaIp = ForwardRaw(Context::background(), server.url(), request("GET", "/p"));
  auto viaName =
      ForwardRaw(Context::background(), "http://localhost:" + std::to_string(server.port()),
                 request("GET", "/q"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(viaIp.StatusCode, 200) << viaIp.RawBody;
  EXPECT_EQ(viaName.StatusCode, 200) << viaName.RawBody;
  ASSERT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(server.requests()[0].target, "/p"); // origin form: not sent as to a proxy
}

} // namespace
} // namespace tarn::forwarder

namespace tarn::forwarder {
namespace {

TEST(ForwardRawLimits, OversizedHeadsNameTheLimitHit) {
  HttpServer server([](const RecordedRequest& r) {
    Reply rep;
    if (r.target == "/big-header")
      rep.headers = {{"X-Big", std::string(200 * 1024, 'b')}};
    return rep;
  });
  // The request head: a path or a relayed header too large for one request.
  auto longPath = request("GET", "/" + std::string(1 << 20, 'a'));
  auto bigHeader = request("POST", "/x", "", "body");
  bigHeader.Headers = HeaderMap{{"x-big", std::string(1 << 20, 'h')}};
  for (auto* req : {&longPath, &bigHeader}) {
    auto res = ForwardRaw(Context::background(), server.url(), *req);
    expectFailureShape(res);
    EXPECT_NE(res.Error.find("exceed the limit of 1048576 for a request head"), std::string::npos)
        << res.Error;
    EXPECT_EQ(errorField(res), "invalid forward request: " + res.Error);
  }
  EXPECT_EQ(server.requestCount(), 0u);
  // Just under the limit still goes out.
  auto fits = ForwardRaw(Context::background(), server.url(),
                         request("GET", "/" + std::string((1 << 20) - 300, 'a')));
  EXPECT_EQ(fits.StatusCode, 200) << fits.Error;

  // The answer's head: one header line longer than the client takes.
  auto res = ForwardRaw(Context::background(), server.url(), request("GET", "/big-header"));
  expectFailureShape(res);
  EXPECT_EQ(res.Error, "a response header line exceeds the limit of 102400 bytes");
  EXPECT_EQ(errorField(res),
            "local target unreachable (" + server.url() + "/big-header): " + res.Error);
}

// A relay that does not keep to the 16 MiB body limit gets a 502 naming it, whatever the
// transport, from the blocking and the loop-driven forward alike; the target sees nothing.
TEST(ForwardRawLimits, BodyPastTheRelayedLimitIsRefused) {
  HttpServer server([](const RecordedRequest& r) {
    Reply rep;
    rep.body = std::to_string(r.body.size());
    return rep;
  });
  http::AsyncLoop loop;
  ASSERT_TRUE(loop.usable());
  auto viaLoop = [&](IncomingRequest req) {
    std::promise<ForwardResult> got;
    EXPECT_TRUE(forwardRawAsync(Context::background(), loop, server.url(), std::move(req), {},
                                [&](IncomingRequest, ForwardResult r) { got.set_value(r); }));
    auto f = got.get_future();
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  };
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "loop" : "blocking");
    auto forward = [&](IncomingRequest req) {
      return async ? viaLoop(std::move(req))
                   : ForwardRaw(Context::background(), server.url(), std::move(req));
    };
    const std::size_t before = server.requestCount();
    for (std::size_t size : {kMaxRelayedBody + 1, std::size_t{30} << 20}) {
      auto res = forward(request("POST", "/big", "", std::string(size, 'x')));
      expectFailureShape(res);
      EXPECT_EQ(res.Error,
                "request body of " + std::to_string(size) + " bytes exceeds the limit of 16777216");
      EXPECT_EQ(errorField(res), "invalid forward request: " + res.Error);
    }
    EXPECT_EQ(server.requestCount(), before) << "nothing reached the target";
    auto fits = forward(request("POST", "/fits", "", std::string(kMaxRelayedBody, 'x')));
    EXPECT_EQ(fits.StatusCode, 200) << fits.Error;
    EXPECT_EQ(fits.RawBody.view(), std::to_string(kMaxRelayedBody));
  }
}

// With no descriptor left the target was never tried: the failure says "too many open
// files", on the blocking and the loop-driven path, and never that the target is unreachable.
TEST(ForwardRawLimits, NoDescriptorLeftIsNamedAndTheTargetNotBlamed) {
  std::string url;
  {
    HttpServer gone;
    url = gone.url(); // refused from here on: nothing is cached for the origin but a handle
  }
  http::AsyncLoop loop;
  ASSERT_TRUE(loop.usable());
  auto viaLoop = [&](std::string path) {
    auto got = std::make_shared<std::promise<ForwardResult>>();
    const bool taken =
        forwardRawAsync(Context::background(), loop, url, request("GET", std::move(path)), {},
                        [got](IncomingRequest, ForwardResult r) { got->set_value(std::move(r)); });
    auto future = got->get_future();
    if (!taken || future.wait_for(30s) != std::future_status::ready)
      return std::optional<ForwardResult>();
    return std::optional<ForwardResult>(future.get());
  };
  // Every step once while descriptors are to spare: this thread's pooled handle for the origin
  // is made, and UBSan's type checks have seen the types.
  auto warm = ForwardRaw(Context::background(), url, request("GET", "/warm"));
  ASSERT_NE(warm.Error.find("onnect"), std::string::npos) << warm.Error;
  auto warmLoop = viaLoop("/warm");
  ASSERT_TRUE(warmLoop.has_value());
  ASSERT_NE(warmLoop->Error.find("onnect"), std::string::npos) << warmLoop->Error;
  {
    Forwarder spare(Context::background());
    auto got = std::make_shared<std::promise<void>>();
    spare.forward(url, request("GET", "/warm"), {},
                  [got](IncomingRequest, ForwardResult) { got->set_value(); });
    ASSERT_EQ(got->get_future().wait_for(30s), std::future_status::ready);
  }
  // The loop has let go of the warm-up's socket: the answer came before that.
  std::promise<void> idle;
  ASSERT_TRUE(loop.post([&] { idle.set_value(); }));
  ASSERT_EQ(idle.get_future().wait_for(30s), std::future_status::ready);

  std::optional<ForwardResult> blocking, looped;
  {
    NoDescriptorLeft none;
    ASSERT_TRUE(none.ok());
    blocking = ForwardRaw(Context::background(), url, request("GET", "/x"));
    looped = viaLoop("/x");
  }
  ASSERT_TRUE(looped.has_value());
  for (const ForwardResult& res : {*blocking, *looped}) {
    expectFailureShape(res);
    EXPECT_EQ(res.Error, "too many open files: no descriptor left for a connection");
    EXPECT_EQ(errorField(res), res.Error + " (forwarding to " + url + "/x)");
  }

  // A session whose forward loop could not be made at all says the same of every forward.
  std::unique_ptr<Forwarder> starved;
  {
    NoDescriptorLeft none;
    ASSERT_TRUE(none.ok());
    starved = std::make_unique<Forwarder>(Context::background());
  }
  std::optional<ForwardResult> got;
  starved->forward(url, request("GET", "/x"), {},
                   [&](IncomingRequest, ForwardResult r) { got = std::move(r); });
  ASSERT_TRUE(got.has_value()) << "answered at once, on the caller's thread";
  expectFailureShape(*got);
  EXPECT_EQ(got->Error, "too many open files: no descriptor left for the forward loop");
  EXPECT_EQ(errorField(*got), got->Error + " (forwarding to " + url + ")");
}

} // namespace
} // namespace tarn::forwarder
