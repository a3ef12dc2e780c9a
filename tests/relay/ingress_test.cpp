// The stand-in relay's reading of ingress requests, without sockets; and the fuzzer's seeds
// and kept findings replayed through it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "relay/ingress.h"

namespace tarn::relay {
namespace {

namespace fs = std::filesystem;

// Checks, without opening a socket, how requests are mapped to a session name and path or refused,
// and how a session's answer becomes an HTTP response. request() builds the input for the table of
// routing cases, and answerFor() is tested on its own with good and unusable answers. The last
// test parses stored raw inputs and passes each complete request to the same routeIngress() call.
HttpRequest request(std::string_view method, std::string_view target, std::string_view host) {
  HttpRequest req;
  // The method is set as text, not as a Beast verb, so that "get" and "FROBNICATE" reach
  // routeIngress() unchanged.
  req.method_string(method);
  req.target(target);
  req.version(11);
  // An empty host leaves the header out altogether, so those rows show that path and source
  // routing work without one.
  if (!host.empty())
    req.set(bhttp::field::host, host);
  return req;
}

TEST(Ingress, RoutesOrRefuses) {
  struct Row {
    const char* name;
    std::string method, target, host;
    unsigned status; // 0: routed
    std::string routeName, path;
  } rows[] = {
      {"by path", "POST", "/t/dev/hooks?x=1", "127.0.0.1:8081", 0, "dev", "/hooks"},
      {"by path, bare", "GET", "/t/dev", "127.0.0.1", 0, "dev", "/"},
      {"by source", "PUT", "/s/src_1/e", "", 0, "src_1", "/e"},
      {"by subdomain", "DELETE", "/a/b", "Dev.LocalHost:8081", 0, "dev", "/a/b"},
      {"encoded name", "GET", "/t/a%2Fb/x", "", 0, "a/b", "/x"},
      {"lower-case method", "get", "/t/dev/x", "", 405, "", ""},
      {"unknown method", "FROBNICATE", "/t/dev/x", "", 405, "", ""},
      {"absolute target", "GET", "http://dev.localhost/x", "", 400, "", ""},
      {"asterisk", "OPTIONS", "*", "", 400, "", ""},
      {"no session form", "GET", "/hooks", "127.0.0.1", 404, "", ""},
  };
  // Expected paths exclude the query: "/t/dev/hooks?x=1" gives "/hooks". Escapes are decoded only
  // after the target is split, so "/t/a%2Fb/x" gives the name "a/b" and the path "/x".
  for (const auto& r : rows) {
    HttpRequest req = request(r.method, r.target, r.host);
    auto routed = routeIngress(req, "localhost");
    if (r.status) {
      // ASSERT stops the test here, because std::get on the wrong alternative would throw.
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(routed)) << r.name;
      EXPECT_EQ(std::get<HttpResponse>(routed).result_int(), r.status) << r.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<IngressRoute>(routed)) << r.name;
    const IngressRoute& route = std::get<IngressRoute>(routed);
    EXPECT_EQ(route.name, r.routeName) << r.name;
    EXPECT_EQ(route.request.path, r.path) << r.name;
    EXPECT_EQ(route.request.method, r.method) << r.name;
  }
}

TEST(Ingress, AnswersThatCannotGoOnTheWireAreRefused) {
  struct Row {
    const char* name;
    std::int64_t status;
    HeaderMap headers;
    unsigned want;
  } rows[] = {
      {"plain", 201, {{"X-A", "1"}, {"Connection", "close"}}, 201},
      {"status too low", 99, {}, 502},
      {"status too high", 600, {}, 502},
      {"line break in a value", 200, {{"X-A", "1\r\nSet-Cookie: x=1"}}, 502},
      {"not a token", 200, {{"X A", "1"}}, 502},
      {"value over 64 KiB", 200, {{"X-A", std::string(70000, 'a')}}, 502},
  };
  // The statuses 99 and 600 lie just outside the range 100 to 599, and 70000 bytes exceeds 65536.
  for (const auto& r : rows) {
    RelayedResponse answer;
    answer.statusCode = r.status;
    answer.headers = r.headers;
    answer.rawBody = "body";
    HttpResponse res = answerFor(false, 11, answer);
    EXPECT_EQ(res.result_int(), r.want) << r.name;
    if (r.want == 201) {
      EXPECT_EQ(res.body(), "body");
      EXPECT_EQ(res["X-A"], "1");
      EXPECT_EQ(res.find(bhttp::field::connection), res.end()) << "hop-by-hop dropped";
    }
  }
  // With the first argument true the body is left out, although the answer carries "b".
  EXPECT_EQ(answerFor(true, 11, RelayedResponse{"", 200, std::nullopt, "b", 0, ""}).body(), "");
  EXPECT_EQ(answerFor(false, 11, std::nullopt).result_int(), 502u);
}

TEST(Ingress, FuzzInputsAreRoutedOrRefusedWithA4xx) {
  int replayed = 0;
  for (const char* dir : {"corpus", "crashes"}) {
    const fs::path path = fs::path(TARN_FUZZ_INPUTS) / dir / "relay_ingress_fuzz";
    if (!fs::exists(path))
      continue;
    for (const auto& entry : fs::directory_iterator(path)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), {}};
      bhttp::request_parser<bhttp::string_body> parser;
      // Without eager mode put() stops after the header, and inputs with a body would never count
      // as done.
      parser.eager(true);
      beast::error_code ec;
      parser.put(asio::buffer(bytes), ec);
      // Only inputs that form one complete request go on to the router.
      if (ec || !parser.is_done())
        continue;
      HttpRequest req = parser.release();
      auto routed = routeIngress(req, "localhost");
      if (auto* refusal = std::get_if<HttpResponse>(&routed))
        EXPECT_EQ(refusal->result_int() / 100, 4u) << entry.path();
      else
        EXPECT_EQ(std::get<IngressRoute>(routed).request.path.front(), '/') << entry.path();
      ++replayed;
    }
  }
  // Missing directories and unparsable inputs are skipped silently, so this floor keeps the test
  // from passing with nothing replayed.
  EXPECT_GE(replayed, 5);
}

} // namespace
} // namespace tarn::relay
