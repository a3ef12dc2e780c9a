/*
 * Feeds project text straight to the parser, without touching the disk, and checks the session
 * specs that come out: the values read, the defaults filled in, and the routes and signature
 * checks attached to each session. One sample text with three sessions serves both the parsing
 * test and the selection test, so a change to its names or order has to be followed in both.
 * Routes there are compared through their one-line description, which covers match, target and
 * path edits at once.
 */
#include "project/project.h"

#include <gtest/gtest.h>

using namespace tarn;
using namespace tarn::project;

namespace {

// The shape the README shows: two tunnels (one of them routed) and a listen.
constexpr std::string_view kThreeSessions = R"(# services of the shop
[[tunnel]]
name = "shop"
subdomain = "acme-shop"            # optional
api-key-env = "SHOP_KEY"

[[tunnel.route]]
path = "/stripe/"
target = "http://localhost:3000"

[[tunnel.route]]
header = "X-GitHub-Event: push"
method = "POST"
target = "http://localhost:4000/"
strip-prefix = "/gh"
add-prefix = "/hooks"

[[tunnel.route]]
path = "/health"
status = 204
body = ""

[[tunnel.route]]
name = "mock"
path = "/mock/*"
status = 200
body = '{"ok":true}'
content-type = "application/json"

[[listen]]
name = "mail"
source = "src_mail"
target = "http://localhost:5000/mail/"
api-key-env = "MAIL_KEY"
reconnect = false
max-retries = 3

[[tunnel]]
name = "ci"
port = 4100
host = "localhost"
transport = "ws"
host-header = "preserve"
add-header = ["X-Env: dev", "X-Team: ci"]
remove-header = "Cookie"
insecure = true
forward-timeout-ms = 5000

[[tunnel.route]]
path = "/only/this/"
)";

} // namespace

TEST(ProjectParse, ThreeSessionsInFileOrder) {
  auto p = parseProject(kThreeSessions, "tarn.toml");
  ASSERT_TRUE(p.ok()) << p.error().text;
  // Stop here on a wrong count, since the references below index the vector unchecked.
  ASSERT_EQ(p->sessions.size(), 3u);
  const SessionSpec& shop = p->sessions[0];
  const SessionSpec& mail = p->sessions[1];
  const SessionSpec& ci = p->sessions[2];

  EXPECT_EQ(shop.name, "shop");
  EXPECT_EQ(shop.mode, "tunnel");
  EXPECT_EQ(shop.subdomain, "acme-shop");
  EXPECT_EQ(shop.apiKeyEnv, "SHOP_KEY");
  EXPECT_EQ(shop.target, "http://127.0.0.1:3000"); // the tunnel flags' default
  EXPECT_TRUE(shop.reconnect);                     // on by default in `up`
  EXPECT_EQ(shop.line, 2);
  ASSERT_EQ(shop.routes.size(), 4u);
  EXPECT_EQ(routes::describe(shop.routes[0]), "/stripe/ -> http://localhost:3000");
  EXPECT_EQ(routes::describe(shop.routes[1]),
            "POST X-GitHub-Event: push -> http://localhost:4000, strip /gh, add /hooks");
  EXPECT_EQ(routes::describe(shop.routes[2]), "/health -> answer 204");
  // The body {"ok":true} is 11 bytes: two braces, four for "ok", a colon and four for true.
  EXPECT_EQ(routes::describe(shop.routes[3]), "mock (/mock/*) -> answer 200 with 11 bytes");
  EXPECT_EQ(std::get<routes::Answer>(shop.routes[3].action).contentType, "application/json");

  EXPECT_EQ(mail.mode, "listen");
  EXPECT_EQ(mail.sourceId, "src_mail");
  EXPECT_EQ(mail.target, "http://localhost:5000/mail");
  EXPECT_FALSE(mail.reconnect);
  EXPECT_EQ(mail.maxRetries, 3);
  EXPECT_TRUE(mail.routes.empty());

  // This session writes no target; its host and port are put together into one.
  EXPECT_EQ(ci.target, "http://localhost:4100");
  EXPECT_EQ(ci.transport, "ws");
  EXPECT_EQ(ci.forward.host, forwarder::HostHeader::Preserve);
  ASSERT_EQ(ci.forward.addHeaders.size(), 2u);
  EXPECT_EQ(ci.forward.addHeaders[1].first, "X-Team");
  // remove-header is given as a bare string and add-header as an array; both end up as lists.
  EXPECT_EQ(ci.forward.removeHeaders, std::vector<std::string>{"Cookie"});
  EXPECT_TRUE(ci.forward.insecure);
  EXPECT_EQ(ci.forward.timeout, std::chrono::milliseconds(5000));
  // A route with only a match forwards to the session's target: "forward only these".
  ASSERT_EQ(ci.routes.size(), 1u);
  EXPECT_EQ(routes::describe(ci.routes[0]), "/only/this/ -> http://localhost:4100");
}

// A route without a check of its own keeps an empty one; the session's is not copied into it.
// Rejecting is set per route, so the second route rejects with no check of its own, and the third
// does not reject although the session has a check.
TEST(ProjectParse, SignatureChecksPerSessionAndPerRoute) {
  auto p = parseProject(R"([[tunnel]]
name = "hooks"
verify = "github:GH_SECRET"

[[tunnel.route]]
path = "/stripe/"
verify = "stripe:STRIPE_WEBHOOK_SECRET"
reject-invalid-signature = true

[[tunnel.route]]
path = "/gh/"
reject-invalid-signature = true

[[tunnel.route]]
path = "/"
)",
                        "tarn.toml");
  ASSERT_TRUE(p.ok()) << p.error().text;
  const SessionSpec& s = p->sessions.at(0);
  EXPECT_EQ(s.verify, "github:GH_SECRET");
  ASSERT_EQ(s.routes.size(), 3u);
  EXPECT_EQ(s.routes[0].verify, "stripe:STRIPE_WEBHOOK_SECRET");
  EXPECT_TRUE(s.routes[0].rejectInvalidSignature);
  EXPECT_EQ(s.routes[1].verify, ""); // the session's check
  EXPECT_TRUE(s.routes[1].rejectInvalidSignature);
  EXPECT_FALSE(s.routes[2].rejectInvalidSignature);
}

TEST(ProjectParse, DefaultsOfAListen) {
  auto p = parseProject("[[listen]]\nname = \"l\"\nsource = \"src_1\"\n", "f.toml");
  ASSERT_TRUE(p.ok()) << p.error().text;
  // A listen falls back to localhost, where a tunnel with neither target nor port gets 127.0.0.1.
  EXPECT_EQ(p->sessions[0].target, "http://localhost:3000");
  EXPECT_EQ(p->sessions[0].transport, "auto");
  EXPECT_TRUE(p->sessions[0].apiKeyEnv.empty()); // the configured key
}

TEST(ProjectParse, SelectSessions) {
  auto p = parseProject(kThreeSessions, "tarn.toml");
  ASSERT_TRUE(p.ok());
  auto names = [](const std::vector<SessionSpec>& v) {
    std::string out;
    for (const auto& s : v)
      out += s.name + " ";
    return out;
  };
  // An empty list of names picks every session.
  EXPECT_EQ(names(*selectSessions(*p, {})), "shop mail ci ");
  // ci is asked for first and twice, yet appears once and after shop.
  EXPECT_EQ(names(*selectSessions(*p, {"ci", "shop", "ci"})), "shop ci "); // file order
  // One unknown name fails the whole selection, even though shop exists.
  auto bad = selectSessions(*p, {"shop", "mial"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "no session \"mial\" in tarn.toml (it has shop, mail, ci)");
}

// The backslash at the line end swallows the newline and the three spaces after it. The space
// before the backslash stays, so the body is x, one space, then the four characters.
TEST(ProjectParse, NonAsciiTextReadBackUnchanged) {
  // Latin, Cyrillic and kana in strings, a comment and after a line-ending backslash.
  auto p = parseProject("# Café Müller\n[[tunnel]]\nname = \"a\"\n[[tunnel.route]]\n"
                        "path = \"/caf\u00e9/\u0416\"\nstatus = 200\n"
                        "body = \"\"\"x \\\n   \u00e9\u3042\u30b7\u4e00\"\"\"\n",
                        "tarn.toml");
  ASSERT_TRUE(p.ok()) << p.error().text;
  const auto& r = p->sessions[0].routes.at(0);
  EXPECT_EQ(r.match.path, "/caf\u00e9/\u0416");
  EXPECT_EQ(std::get<routes::Answer>(r.action).body, "x \u00e9\u3042\u30b7\u4e00");
}
