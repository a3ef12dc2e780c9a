// Signature checks in a session with routes: each route's own key or the session's, and the
// 401 a route that refuses invalid signatures answers itself.

#include <cstdlib>

#include <gtest/gtest.h>

#include "cli/signing.h"

namespace tarn::cli {
namespace {

routes::Route route(const char* path, const char* verify, bool reject) {
  routes::Route r;
  r.name = path;
  r.match.path = path;
  r.action = routes::Forward{"http://127.0.0.1:1"};
  r.verify = verify;
  r.rejectInvalidSignature = reject;
  return r;
}

IncomingRequest signedWith(const char* scheme, const char* secret, const char* path) {
  const auto s = signature::parseScheme(scheme).value();
  const auto k = signature::Secret::parse(s, secret).value();
  IncomingRequest req;
  req.RequestID = "r1";
  req.Method = "POST";
  req.Path = path;
  req.RawBody = "{\"a\":1}";
  HeaderMap h;
  const auto fresh = signature::sign(req.RawBody, s, k, std::chrono::system_clock::now());
  for (const auto& [name, value] : fresh.value())
    h[name] = value;
  req.Headers = std::move(h);
  return req;
}

TEST(SignaturePolicy, RouteKeysSessionKeyAndRefusals) {
  ::setenv("TARN_TEST_STRIPE", "whsec_route", 1);
  ::setenv("TARN_TEST_GITHUB", "gh_session", 1);
  const routes::RouteTable table = {
      route("/stripe/", "stripe:TARN_TEST_STRIPE", true),
      route("/gh/", "", true),
      route("/", "", false),
  };
  std::shared_ptr<const SigningKey> verify;
  std::vector<std::shared_ptr<const SigningKey>> perRoute;
  ASSERT_TRUE(loadSignatureKeys("github:TARN_TEST_GITHUB", table, verify, perRoute).ok());
  ASSERT_EQ(perRoute.size(), 3u);

  const struct {
    const char* name;
    IncomingRequest req;
    const char* scheme;  // of the check made
    const char* outcome; // its verdict
    bool refused;        // answered 401 here
  } rows[] = {
      {"the route's own key", signedWith("stripe", "whsec_route", "/stripe/x"), "stripe", "valid",
       false},
      {"the route's key, other secret", signedWith("stripe", "whsec_other", "/stripe/x"), "stripe",
       "invalid", true},
      {"the session's key on a refusing route", signedWith("github", "gh_other", "/gh/x"), "github",
       "invalid", true},
      {"unsigned is not refused", signedWith("stripe", "whsec_route", "/gh/x"), "github",
       "unsigned", false},
      {"a route that lets invalid ones through", signedWith("github", "gh_other", "/other"),
       "github", "invalid", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    session::Route decided;
    applySignaturePolicy(table, verify, perRoute, r.req, decided);
    ASSERT_TRUE(decided.signature);
    EXPECT_EQ(decided.signature->scheme, r.scheme);
    EXPECT_EQ(decided.signature->outcome, r.outcome);
    EXPECT_EQ(decided.answer.has_value(), r.refused);
    if (decided.answer) {
      EXPECT_EQ(decided.answer->StatusCode, 401);
      EXPECT_NE(decided.answer->RawBody.view().find("signature invalid"), std::string::npos)
          << decided.answer->RawBody;
      EXPECT_EQ(decided.answer->RawBody.view().find("whsec"), std::string::npos);
    }
  }

  // A route's variable that is not set stops the session before it connects, naming both.
  routes::RouteTable unset = {route("/x/", "stripe:TARN_TEST_NOT_SET", true)};
  std::shared_ptr<const SigningKey> none;
  auto st = loadSignatureKeys("", unset, none, perRoute);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text,
            "route \"/x/\": the environment variable TARN_TEST_NOT_SET is not set");
}

} // namespace
} // namespace tarn::cli
