// tarn up end to end: the real binary, the stand-in relay and several local targets, the
// sessions described by a project file.
#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>

#include <boost/json.hpp>
#include <sstream>

#include "base/base64.h"
#include "signature/signature.h"

#include "record/record.h"
#include "tarn_fixture.h"

using namespace std::chrono_literals;
using namespace tarn::testing;

namespace {

/// The port the banner shows for the inspector, which moves on when the one asked for is
/// taken (on 127.0.0.1 or ::1) by the time it listens; 0 when the banner shows none.
int bannerInspectorPort(const std::string& out) {
  // Tests must connect to the port returned here and not to the one they asked for, since the two
  // can differ. The pattern captures digits only, so the conversion never meets other text.
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("  Inspector    : http://localhost:([0-9]+)")))
    return 0;
  return std::stoi(m[1]);
}

class TarnUp : public TarnSession {
protected:
  // Each call replaces the previous tarn.toml, so a test holds one project file at a time. Binary
  // mode keeps the text byte for byte, and the stream is closed before the path is returned, so
  // the child process reads a complete file.
  std::string writeFile(const std::string& text) {
    const std::string path = (home_ / "tarn.toml").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::unique_ptr<Process> up(std::vector<std::string> args,
                              std::map<std::string, std::string> vars = {}) {
    args.insert(args.begin(), "up");
    // emplace leaves an existing entry alone, so a test may pass its own TARN_SERVER_URL. Unlike
    // start(), this adds no --transport flag, which is why the project files that connect say
    // transport = "poll" themselves.
    vars.emplace("TARN_SERVER_URL", relay_->apiUrl());
    return std::make_unique<Process>(TARN_BINARY, args, env(std::move(vars)));
  }
  /// The value of `label` in the banner of session `name`.
  static std::string bannerOf(const std::string& out, const std::string& name,
                              const std::string& label) {
    // The search starts at the session's own header line, so banners printed before it cannot
    // supply the value. Everything after the header is passed on, so ask only for a label that
    // this session prints. A session with no banner yet gives "".
    const auto at = out.find("  [" + name + "]\n");
    return at == std::string::npos ? "" : bannerValue(out.substr(at), label);
  }
};

// Three sessions (two tunnels, one listen) with five routes between them, and a fourth whose
// key the relay refuses: the others run, each request arrives where its route says, byte for
// byte, and one Ctrl+C closes them all.
TEST_F(TarnUp, SessionsOfTheFileEachRequestWhereItsRouteSays) {
  // The three targets answer with different statuses and body prefixes (201 shop, 202 ci, 203
  // own), so each response tells by itself which target handled the request.
  HttpServer shop([](const RecordedRequest& r) { return Reply{201, "", {}, "shop:" + r.body}; });
  HttpServer ci([](const RecordedRequest& r) { return Reply{202, "", {}, "ci:" + r.body}; });
  target_.setHandler([](const RecordedRequest& r) { return Reply{203, "", {}, "own:" + r.body}; });
  // The raw string is interrupted wherever a port or URL known only at run time goes in. The shop
  // session has no route for other paths, and the ci session has a route without a target, which
  // falls back to the session's own port.
  const std::string file = writeFile(R"(
[[tunnel]]
name = "shop"
api-key-env = "SHOP_KEY"
transport = "poll"

[[tunnel.route]]
path = "/stripe/"
target = ")" + shop.url() + R"("

[[tunnel.route]]
name = "github"
header = "X-GitHub-Event: pu*"
method = "POST"
target = ")" + ci.url() + R"("
strip-prefix = "/gh"
add-prefix = "/hooks"

[[tunnel.route]]
path = "/health"
status = 204

[[tunnel.route]]
path = "/mock/*"
status = 200
body = '{"ok":true}'
content-type = "application/json"

[[tunnel]]
name = "ci"
subdomain = "dev-team"
api-key-env = "SHOP_KEY"
transport = "poll"
port = )" + std::to_string(target_.port()) +
                                     R"(

[[tunnel.route]]
path = "/only/"

[[listen]]
name = "mail"
source = "src_1"
target = ")" + target_.url() + R"(/mail"
api-key-env = "SHOP_KEY"
transport = "poll"

[[tunnel]]
name = "refused"
api-key-env = "WRONG_KEY"
transport = "poll"
reconnect = false
)");
  const int askedPort = restartablePort();
  // Three sessions share the one key that the relay's configuration accepts. The fourth gets a key
  // the relay does not know, and its reconnect = false makes the refusal final.
  auto tarn = up({"--file", file, "--inspector-port", std::to_string(askedPort)},
                 {{"SHOP_KEY", kSessionKey}, {"WRONG_KEY", "tk_live_nobody"}});
  ASSERT_TRUE(tarn->waitForOutput("refused: Failed to establish tunnel", 20s, true))
      << tarn->out() << tarn->err();
  // The sessions connect independently and their banners may come in any order, so each one is
  // awaited before the output is copied for the checks below.
  for (const char* name : {"[shop]", "[ci]", "[mail]"})
    ASSERT_TRUE(tarn->waitForOutput(name, 20s)) << name << tarn->out() << tarn->err();
  const std::string out = tarn->out();
  // The count is of the sessions in the file, so it includes the one that is refused.
  EXPECT_NE(out.find("tarn up \u2014 4 sessions from " + file), std::string::npos) << out;
  // The port asked for, or one of the next ten when something took it meanwhile.
  const int inspectorPort = bannerInspectorPort(out);
  EXPECT_GE(inspectorPort, askedPort) << out;
  EXPECT_LE(inspectorPort, askedPort + 10) << out;
  const std::string shopUrl = bannerOf(out, "shop", "Path URL");
  const std::string ciUrl = bannerOf(out, "ci", "Path URL");
  ASSERT_FALSE(shopUrl.empty()) << out;
  EXPECT_NE(ciUrl.find("dev-team"), std::string::npos) << out;
  EXPECT_EQ(bannerOf(out, "shop", "Routes"), "/stripe/ -> " + shop.url());

  // The length is given because the data begins with a NUL byte, where a constructor without it
  // would stop and leave an empty string. It is 3 escaped bytes plus the 7 characters of {"a":1},
  // 10 in all.
  const std::string binary("\0\x01\xff{\"a\":1}", 10);
  auto a = sendExpectingAnswer("POST", shopUrl + "/stripe/ev?x=1", binary);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "shop:" + binary);
  // The github route needs both the POST method and a header matching pu*, which "push" does. It
  // has no path pattern, so /gh/push is chosen by the header alone.
  auto b = sendRequest("POST", shopUrl + "/gh/push", "p", {{"X-GitHub-Event", "push"}});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->status, 202);
  // This route and the mock one below have a fixed status and no target, so tarn answers by
  // itself. The request counts further down confirm that nothing was forwarded.
  auto drop = sendExpectingAnswer("POST", shopUrl + "/health", "x");
  EXPECT_EQ(drop.status, 204);
  EXPECT_TRUE(drop.body.empty());
  auto mock = sendExpectingAnswer("GET", shopUrl + "/mock/orders");
  EXPECT_EQ(mock.status, 200);
  EXPECT_EQ(mock.body, "{\"ok\":true}");
  // The path fits no pattern and the request has no X-GitHub-Event header, so none of the four
  // routes takes it.
  auto none = sendExpectingAnswer("POST", shopUrl + "/elsewhere", "x");
  EXPECT_EQ(none.status, 502);
  EXPECT_NE(none.body.find("no route matched"), std::string::npos);
  auto only = sendExpectingAnswer("POST", ciUrl + "/only/this", binary);
  EXPECT_EQ(only.status, 203);
  EXPECT_EQ(only.body, "own:" + binary);
  // Having a route turns the session's port into a filtered target: a path outside /only/ gets 502
  // although target_ is up.
  auto filtered = sendExpectingAnswer("POST", ciUrl + "/not/this", "x");
  EXPECT_EQ(filtered.status, 502);
  auto mail = sendExpectingAnswer("POST", relay_->ingressUrl() + "/s/src_1/evt", "m");
  EXPECT_EQ(mail.status, 203);

  // Exactly one request proves that the dropped, mocked and unmatched ones did not spill over to
  // this target.
  ASSERT_EQ(shop.requestCount(), 1u);
  EXPECT_EQ(shop.requests()[0].target, "/stripe/ev?x=1");
  EXPECT_EQ(shop.requests()[0].body, binary);
  ASSERT_EQ(ci.requestCount(), 1u);
  // The path goes from /gh/push to /push when the prefix is stripped, and then to /hooks/push.
  EXPECT_EQ(ci.requests()[0].target, "/hooks/push"); // prefix stripped, another put in front
  EXPECT_EQ(ci.requests()[0].body, "p");
  const auto own = target_.requests();
  // The ci and mail sessions share this target. The requests were sent one after the other, so
  // index 0 is the ci one and index 1 the mail one, whose /evt was appended to the target's /mail
  // path.
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].target, "/only/this");
  EXPECT_EQ(own[0].body, binary);
  EXPECT_EQ(own[1].target, "/mail/evt");

  // One log, each line with its session's name and the route taken.
  ASSERT_TRUE(tarn->waitForOutput("/evt", 5s)) << tarn->out();
  const std::string log = tarn->out();
  // The two digits are the end of the time, and the name is padded so that the methods line up. A
  // route without a name is logged by its path, while the next check finds the named one as
  // "github".
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\d\d  shop     POST   /stripe/ev .*\[route: /stripe/\])")))
      << log;
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(\d\d  shop     POST   /gh/push .*\[route: github\])")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\d\d  mail     POST   /evt )"))) << log;

  // One inspector for all, every event tagged with its session.
  auto snap = sendExpectingAnswer("GET", "http://127.0.0.1:" + std::to_string(inspectorPort) +
                                             "/api/requests");
  auto events = boost::json::parse(snap.body).as_object()["events"].as_array();
  // Eight requests were sent and eight are listed, so those that tarn answered itself or refused
  // for want of a route are recorded as well as the forwarded ones.
  ASSERT_EQ(events.size(), 8u) << snap.body;
  std::map<std::string, int> perSession;
  for (auto& e : events)
    ++perSession[std::string(e.as_object()["session"].as_string())];
  // The five of shop are stripe, push, health, mock and elsewhere. Comparing whole maps also
  // rejects events under another name, such as the refused session's.
  EXPECT_EQ(perSession, (std::map<std::string, int>{{"ci", 2}, {"mail", 1}, {"shop", 5}}));

  tarn->signal(SIGINT);
  auto done = tarn->wait(15s);
  EXPECT_EQ(done.exitStatus, 1) << done.err; // not every session ran
  EXPECT_NE(done.out.find("Tunnel closed"), std::string::npos);
}

TEST_F(TarnUp, AllRunningThenCtrlCClosesThemWithStatusZero) {
  // Neither session names a key variable, so both use TARN_API_KEY from the environment. One
  // reconnects and the other does not, to show that an interrupt ends both kinds with status 0.
  const std::string file = writeFile("[[tunnel]]\nname = \"a\"\ntransport = \"poll\"\n"
                                     "[[listen]]\nname = \"b\"\nsource = \"src_1\"\n"
                                     "transport = \"poll\"\nreconnect = false\n");
  auto tarn = up({"--file", file, "--inspector-port", "0"}, {{"TARN_API_KEY", kSessionKey}});
  ASSERT_TRUE(tarn->waitForOutput("  [a]\n", 20s)) << tarn->out() << tarn->err();
  ASSERT_TRUE(tarn->waitForOutput("  [b]\n", 20s)) << tarn->out() << tarn->err();
  // One writer for each output and one executor for the sockets and forwards, whatever the
  // number of sessions. A thread carries the name of the one that started it until its first
  // step names it: the names are read again until they settle, within a bound.
  const std::map<std::string, std::size_t> expected{
      {"tarn-io", 1}, {"tarn-log", 1}, {"tarn-log-err", 1}, {"tarn-up-session", 2}};
  // Declared outside the lambda so that a failing check can print the last sample of names taken.
  std::multiset<std::string> threads;
  auto counted = [&] {
    threads.clear();
    // Linux lists each thread of a process as a directory under /proc/<pid>/task. Sampling from
    // outside needs no help from the binary, but the set can change during the walk.
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(tarn->pid()) + "/task")) {
      std::string name;
      // comm holds the thread's name, which Linux limits to 15 characters; "tarn-up-session" is
      // exactly that long, so a longer name would show up cut. A thread that ends before its file
      // is read leaves the name empty, which matches nothing expected.
      std::getline(std::ifstream(task.path() / "comm"), name);
      threads.insert(name);
    }
    std::map<std::string, std::size_t> seen;
    // Only the expected names are compared, so other threads of the process do not matter. A name
    // that has not appeared counts as 0, which differs from the expected number and keeps the
    // polling going.
    for (const auto& [name, n] : expected)
      seen[name] = threads.count(name);
    return seen;
  };
  EXPECT_TRUE(eventually([&] { return counted() == expected; }, 10s))
      << ::testing::PrintToString(threads);
  tarn->signal(SIGINT);
  auto done = tarn->wait(15s);
  EXPECT_EQ(done.exitStatus, 0) << done.err;
  // An interrupt has to be reported as a close and not as a lost connection, even for the session
  // that does not reconnect.
  EXPECT_EQ(done.out.find("Tunnel disconnected"), std::string::npos);
  EXPECT_NE(done.out.find("[tarn] a: Tunnel closed. Local inspector memory purged.\n"),
            std::string::npos)
      << done.out;
  EXPECT_NE(done.out.find("[tarn] b: Tunnel closed."), std::string::npos);
}

// The sessions write through one pair of writers: one that ends leaves them open for the rest.
TEST_F(TarnUp, ASessionThatEndsLeavesTheOthersOutputOpen) {
  // Session b must not reconnect, or it would come back after the relay ends it and the test would
  // no longer have a session that is over.
  const std::string file = writeFile(
      "[[tunnel]]\nname = \"a\"\ntransport = \"poll\"\nport = " + std::to_string(target_.port()) +
      "\n[[tunnel]]\nname = \"b\"\ntransport = \"poll\"\n"
      "reconnect = false\n");
  auto tarn = up({"--file", file, "--inspector-port", "0"}, {{"TARN_API_KEY", kSessionKey}});
  ASSERT_TRUE(tarn->waitForOutput("  [a]\n", 20s)) << tarn->out() << tarn->err();
  ASSERT_TRUE(tarn->waitForOutput("  [b]\n", 20s)) << tarn->out() << tarn->err();
  const std::string out = tarn->out();
  // The relay looks sessions up by id, and the banner is where the test learns it. Ending b from
  // this side leaves a's connection alone.
  relay_->hub().endSession(bannerOf(out, "b", "Session ID"), "ended by the relay");
  // The request to a must come after this wait. Sent earlier, it could be served while b was still
  // running and would prove nothing about what b's end leaves behind.
  ASSERT_TRUE(tarn->waitForOutput("[tarn] b: Tunnel disconnected", 10s, true)) << tarn->err();
  EXPECT_EQ(sendExpectingAnswer("POST", bannerOf(out, "a", "Path URL") + "/after", "x").status,
            200);
  // The answer alone shows that a still forwards; its log line shows that the shared writer still
  // accepts output.
  EXPECT_TRUE(tarn->waitForOutput("/after", 10s)) << tarn->out();
  tarn->signal(SIGINT);
  auto done = tarn->wait(15s);
  EXPECT_EQ(done.exitStatus, 1) << "not every session ran to the end";
  EXPECT_NE(done.out.find("[tarn] a: Tunnel closed."), std::string::npos) << done.out;
}

TEST_F(TarnUp, FileProblemsAreReportedBeforeAnythingConnects) {
  // `err` is what follows the scratch directory in the message. Positions are line and column from
  // 1: "targt" starts the third line, hence 3:1. The syntax row fixes only the line.
  struct Row {
    const char *name, *text, *err;
  } rows[] = {
      {"unknown key", "[[tunnel]]\nname = \"a\"\ntargt = \"http://x\"\n",
       "tarn.toml:3:1: unknown key \"targt\" in [[tunnel]]\n"},
      {"syntax", "[[tunnel]\n", "tarn.toml:1:"},
      {"secret in the file", "[[tunnel]]\nname = \"a\"\napi-key = \"tk\"\n",
       "tarn.toml:3:1: \"api-key\" would put a secret in the file"},
  };
  for (const auto& r : rows) {
    const std::string file = writeFile(r.text);
    // The process object is a temporary that lives until the end of the statement, so wait()
    // finishes before it is destroyed.
    auto done = up({"--file", file})->wait(10s);
    EXPECT_EQ(done.exitStatus, 1) << r.name;
    // Joining an empty name to the directory adds the trailing separator, so the row's text, which
    // starts with "tarn.toml", completes the path.
    EXPECT_NE(done.err.find("Error: " + (home_ / "").string() + r.err), std::string::npos)
        << r.name << ": " << done.err;
    EXPECT_TRUE(done.out.empty()) << r.name;
  }
  // No file at all (HOME's scratch directory has none above it, unless the machine does).
  std::filesystem::remove(home_ / "tarn.toml");
  ProcessOptions opts = env({});
  opts.cwd = home_.string();
  // Started directly, without --file, so the command has to look for a project file itself,
  // beginning at the working directory set above.
  auto none = Process(TARN_BINARY, {"up"}, opts).wait(10s);
  // The lookup climbs to the parent directories, which the test does not control. If one of them
  // holds a tarn.toml, another message comes out and these checks are skipped instead of failing.
  if (none.err.find("Error: no tarn.toml in ") != std::string::npos) {
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_NE(none.err.find(" or its parents (--file names one)"), std::string::npos);
  }
  // Names the file does not hold.
  const std::string file = writeFile("[[tunnel]]\nname = \"a\"\n");
  auto unknown = up({"--file", file, "b"})->wait(10s);
  EXPECT_EQ(unknown.exitStatus, 1);
  // The message lists the names the file does have, so a mistyped one can be corrected without
  // opening the file.
  EXPECT_NE(unknown.err.find("no session \"b\" in " + file + " (it has a)"), std::string::npos)
      << unknown.err;
}

TEST_F(TarnUp, CheckPrintsSessionsAndRoutesWithoutConnecting) {
  const std::string file = writeFile("[[tunnel]]\nname = \"shop\"\n[[tunnel.route]]\n"
                                     "path = \"/stripe/\"\ntarget = \"http://localhost:3000\"\n"
                                     "[[listen]]\nname = \"mail\"\nsource = \"src_m\"\n"
                                     "reconnect = false\n");
  // No API key is passed, so the zero status also shows that --check works without credentials.
  auto done = up({"--file", file, "--check"})->wait(10s);
  EXPECT_EQ(done.exitStatus, 0) << done.err;
  EXPECT_EQ(done.out, file + ": 2 sessions\n"
                             "  shop  tunnel, reconnecting\n"
                             "      /stripe/ -> http://localhost:3000\n"
                             "      anything else -> 502 (no route matched)\n"
                             "  mail  listen src_m -> http://localhost:3000, not reconnecting\n");
  EXPECT_TRUE(relay_->hub().sessionsOfKey(kSessionKey).empty()); // nothing connected
}

} // namespace

namespace {

// A route that checks Stripe signatures and refuses invalid ones answers 401 itself; the rest
// of the session is checked with the session's key and forwarded whatever the verdict; a
// session whose secret's variable is not set is reported by name and does not run.
TEST_F(TarnUp, RoutesCheckSignaturesAndOneRefusesInvalidOnes) {
  target_.setHandler([](const RecordedRequest& r) { return Reply{200, "", {}, "got:" + r.body}; });
  // The /stripe/ route replaces the session's github check with its own, while "/" has no verify
  // line and takes the session's. The second session names a variable that must stay unset in the
  // test's environment.
  const std::string file = writeFile(R"(
[[tunnel]]
name = "hooks"
transport = "poll"
verify = "github:GH_SECRET"
port = )" + std::to_string(target_.port()) +
                                     R"(

[[tunnel.route]]
path = "/stripe/"
verify = "stripe:STRIPE_SECRET"
reject-invalid-signature = true

[[tunnel.route]]
path = "/"

[[tunnel]]
name = "nosecret"
transport = "poll"
verify = "stripe:NOT_SET_ANYWHERE"
)");
  // With JSON logs the path URL comes from a field of the session event, so this test parses lines
  // instead of using bannerOf.
  auto tarn = up({"--file", file, "--inspector-port", "0", "--log-format", "json"},
                 {{"TARN_API_KEY", kSessionKey},
                  {"STRIPE_SECRET", "whsec_up_test"},
                  {"GH_SECRET", "gh_up_test"}});
  ASSERT_TRUE(tarn->waitForOutput("\"type\":\"session\"", 20s)) << tarn->out() << tarn->err();
  ASSERT_TRUE(tarn->waitForOutput(
      "Error: session \"nosecret\": verify: the environment variable NOT_SET_ANYWHERE is not set",
      10s, true))
      << tarn->err();
  std::string pathUrl;
  {
    std::istringstream in(tarn->out());
    std::string line;
    while (pathUrl.empty() && std::getline(in, line)) {
      // Passing an error code makes a line that is not JSON something to skip; without it parse
      // would throw. The loop stops at the first session event, and only "hooks" gets as far as
      // printing one.
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      if (!ec && v.is_object() && v.as_object().at("type").as_string() == "session")
        pathUrl = std::string(v.as_object().at("pathUrl").as_string());
    }
  }
  ASSERT_FALSE(pathUrl.empty()) << tarn->out();

  const std::string body = "{\"id\":\"evt_1\"}";
  const auto stripe = tarn::signature::parseScheme("stripe").value();
  const auto key = tarn::signature::Secret::parse(stripe, "whsec_up_test").value();
  // A Stripe signature covers the timestamp as well as the body, so it is made now and for the
  // very bytes sent below. A stored one would grow stale.
  const auto fresh =
      tarn::signature::sign(body, stripe, key, std::chrono::system_clock::now()).value();
  const tarn::http::HeaderList good = {{fresh[0].first, fresh[0].second}};
  // Well formed but wrong twice over: the time is one second after the Unix epoch, and 00 is not a
  // SHA-256 digest.
  const tarn::http::HeaderList bad = {{"Stripe-Signature", "t=1,v1=00"}};

  // Only a signature that is present and wrong is refused; a request without one passes the same
  // route. The last row sends a bad Stripe header where GitHub's is checked, so it counts as
  // unsigned and is forwarded.
  struct Row {
    const char* name;
    std::string path;
    tarn::http::HeaderList headers;
    int status;
  } rows[] = {
      {"valid on the refusing route", "/stripe/ev", good, 200},
      {"invalid on the refusing route", "/stripe/ev", bad, 401},
      {"unsigned on the refusing route", "/stripe/ev", {}, 200},
      {"invalid elsewhere: forwarded", "/other", bad, 200},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = sendRequest("POST", pathUrl + r.path, body, r.headers);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, r.status) << res->body;
  }
  // Four requests were sent and one got 401, so three must have arrived.
  EXPECT_EQ(target_.requests().size(), 3u) << "the refused one never reached the target";
  tarn->signal(SIGINT);
  auto done = tarn->wait(15s);
  // The output is read after the exit, so all log lines are in it. The github outcome comes from
  // the /other request and shows the session's own check was applied there.
  EXPECT_NE(done.out.find("\"scheme\":\"stripe\",\"outcome\":\"invalid\""), std::string::npos);
  EXPECT_NE(done.out.find("\"scheme\":\"github\",\"outcome\":\"unsigned\""), std::string::npos);
  // The outcomes are logged but the secret must appear on neither stream.
  EXPECT_EQ(done.out.find("whsec_up_test"), std::string::npos);
  EXPECT_EQ(done.err.find("whsec_up_test"), std::string::npos);
}

// --record on `tarn up`: one file for every session, each line naming its session and route.
TEST_F(TarnUp, RecordKeepsEverySessionsExchangesInOneFile) {
  HttpServer shop([](const RecordedRequest& r) { return Reply{201, "", {}, "shop:" + r.body}; });
  target_.setHandler([](const RecordedRequest& r) { return Reply{203, "", {}, "own:" + r.body}; });
  const std::string file = writeFile(R"(
[[tunnel]]
name = "shop"
transport = "poll"

[[tunnel.route]]
name = "stripe"
path = "/stripe/"
target = ")" + shop.url() + R"("

[[listen]]
name = "src"
source = "src_1"
transport = "poll"
target = ")" + target_.url() + R"("
)");
  // The file lies in the scratch directory, which TearDown removes, so each run starts with an
  // empty recording.
  const std::string rec = (home_ / "up.jsonl").string();
  auto tarn = up({"--file", file, "--inspector-port", "0", "--record", rec},
                 {{"TARN_API_KEY", kSessionKey}});
  ASSERT_TRUE(tarn->waitForOutput("  [src]\n", 20s)) << tarn->out() << tarn->err();
  ASSERT_TRUE(tarn->waitForOutput("  [shop]\n", 20s)) << tarn->out() << tarn->err();
  EXPECT_NE(tarn->out().find("  Recording    : " + rec + " (every exchange appended)\n"),
            std::string::npos)
      << tarn->out();
  const std::string shopUrl = bannerOf(tarn->out(), "shop", "Path URL");
  ASSERT_FALSE(shopUrl.empty()) << tarn->out();
  EXPECT_EQ(sendExpectingAnswer("POST", shopUrl + "/stripe/evt", "s1").status, 201);
  EXPECT_EQ(sendExpectingAnswer("POST", relay_->ingressUrl() + "/s/src_1/evt", "l1").status, 203);
  // tarn is stopped before the recording is read, so no line can still be on its way to the file.
  tarn->signal(SIGINT);
  auto done = tarn->wait(15s);
  EXPECT_EQ(done.exitStatus, 0) << done.err;

  auto loaded = tarn::record::readFile(rec);
  ASSERT_TRUE(loaded) << loaded.error().text;
  ASSERT_EQ(loaded->exchanges.size(), 2u);
  // The two sessions append independently, so the test finds each exchange by its session's name
  // and does not rely on the order of the lines.
  std::map<std::string, tarn::record::Exchange> byName;
  for (const auto& ex : loaded->exchanges)
    byName[ex.sessionName] = ex;
  // Checked first because operator[] on a map would insert a blank exchange for a missing name,
  // and the comparisons below would then fail misleadingly.
  ASSERT_TRUE(byName.count("shop") && byName.count("src"));
  EXPECT_EQ(byName["shop"].route, "stripe");
  EXPECT_EQ(byName["shop"].responseBody, "shop:s1");
  EXPECT_EQ(byName["shop"].mode, "tunnel");
  EXPECT_EQ(byName["src"].mode, "listen");
  EXPECT_EQ(byName["src"].target, target_.url());
  EXPECT_EQ(byName["src"].responseBody, "own:l1");
  // The names come from the file, but the ids belong to the connections: two sessions in one
  // recording must not share one.
  EXPECT_NE(byName["shop"].sessionId, byName["src"].sessionId);
}

} // namespace

namespace {

/// The inspector's events, newest first.
boost::json::array inspectorEvents(int port) {
  // Every call fetches the list again, so it can be polled until an event shows up. A body that is
  // not JSON, or has no "events", throws and fails the test.
  auto res =
      sendExpectingAnswer("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/requests");
  return boost::json::parse(res.body).at("events").as_array();
}

/// The id of the newest event of `session` on `path`; "" for none.
std::string eventId(const boost::json::array& events, const std::string& session,
                    const std::string& path) {
  // The list is newest first, so the first match is the latest event. Both session and path have
  // to agree, as the inspector is shared by all sessions.
  for (const auto& e : events)
    if (e.at("session").as_string() == session && e.at("path").as_string() == path)
      return std::string(e.at("id").as_string());
  return "";
}

} // namespace

// A replay from the one inspector goes where its session sends requests: signed afresh with
// its route's key, refused with 401 on a route that refuses invalid signatures, as a live
// request would be.
TEST_F(TarnUp, ReplaysGoThroughTheirSessionChecksAndSignatures) {
  HttpServer other([](const RecordedRequest& r) { return Reply{202, "", {}, "other:" + r.body}; });
  target_.setHandler([](const RecordedRequest& r) { return Reply{200, "", {}, "got:" + r.body}; });
  const std::string file = writeFile(R"(
[[tunnel]]
name = "hooks"
transport = "poll"
port = )" + std::to_string(target_.port()) +
                                     R"(

[[tunnel.route]]
path = "/stripe/"
verify = "stripe:STRIPE_SECRET"
reject-invalid-signature = true

[[tunnel]]
name = "plain"
transport = "poll"
target = ")" + other.url() + R"("
)");
  // A real port is asked for here, since the test drives the replays through the inspector's API.
  auto tarn = up({"--file", file, "--inspector-port", std::to_string(restartablePort())},
                 {{"TARN_API_KEY", kSessionKey}, {"STRIPE_SECRET", "whsec_up_replay"}});
  ASSERT_TRUE(tarn->waitForOutput("  [hooks]\n", 20s)) << tarn->out() << tarn->err();
  ASSERT_TRUE(tarn->waitForOutput("  [plain]\n", 20s)) << tarn->out() << tarn->err();
  const std::string out = tarn->out();
  const int port = bannerInspectorPort(out);
  ASSERT_NE(port, 0) << out;

  const std::string body = "{\"id\":\"evt_r\"}";
  const auto stripe = tarn::signature::parseScheme("stripe").value();
  const auto key = tarn::signature::Secret::parse(stripe, "whsec_up_replay").value();
  const auto signedNow =
      tarn::signature::sign(body, stripe, key, std::chrono::system_clock::now()).value();
  const tarn::http::HeaderList good = {{signedNow[0].first, signedNow[0].second}};
  // The route refuses invalid signatures, so the 200 also shows that the signature made above is
  // good. This is the event that three of the replays start from.
  auto sent = sendRequest("POST", bannerOf(out, "hooks", "Path URL") + "/stripe/ev", body, good);
  ASSERT_TRUE(sent.ok());
  ASSERT_EQ(sent->status, 200);
  ASSERT_EQ(sendExpectingAnswer("POST", bannerOf(out, "plain", "Path URL") + "/mail", "m").status,
            202);
  // An event may be listed a little after its sender has the answer, so the test polls until both
  // are there before it takes their ids.
  ASSERT_TRUE(eventually([&] { return inspectorEvents(port).size() == 2; }));
  const auto events = inspectorEvents(port);
  // The page offers the original signature instead of a fresh one.
  auto snapshot = boost::json::parse(
      sendExpectingAnswer("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/requests")
          .body);
  EXPECT_EQ(snapshot.at("meta").at("signatureScheme").as_string(), "stripe");
  const std::string stripeId = eventId(events, "hooks", "/stripe/ev");
  const std::string plainId = eventId(events, "plain", "/mail");
  ASSERT_FALSE(stripeId.empty());
  ASSERT_FALSE(plainId.empty());

  // These bytes differ from the signed ones, so the original signature cannot fit them; only a
  // fresh one can.
  const std::string edited = "{\"id\":\"evt_r\",\"amount\":2}";
  // An empty override object replays the event as recorded, signed anew. With "signature" set to
  // "original" the old header is kept, and together with the edited body it gives "invalid" and
  // 401.
  const struct {
    const char* name;
    std::string id, overrides;
    int status;
    const char* outcome; // of the signature check; nullptr: none
    const char* reached; // the body the target got; nullptr: nothing reached a target
  } rows[] = {
      {"signed afresh", stripeId, "{}", 200, "valid", "got:"},
      {"edited, afresh", stripeId, R"({"bodyBase64":")" + tarn::base64::encode(edited) + "\"}", 200,
       "valid", "got:"},
      {"edited, original signature: refused", stripeId,
       R"({"signature":"original","bodyBase64":")" + tarn::base64::encode(edited) + "\"}", 401,
       "invalid", nullptr},
      {"the other session's own target", plainId, "{}", 202, nullptr, "other:"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Both targets are counted together, so a delivery to either one is noticed; the body prefix
    // checked below tells which it was.
    const std::size_t before = target_.requests().size() + other.requests().size();
    auto res = sendRequest(
        "POST", "http://127.0.0.1:" + std::to_string(port) + "/api/requests/" + r.id + "/replay",
        r.overrides, {{"Content-Type", "application/json"}});
    ASSERT_TRUE(res.ok());
    // This is the inspector's own status and stays 200 even when the replayed request was refused.
    // That result is in the event's responseStatus.
    ASSERT_EQ(res->status, 200) << res->body;
    auto ev = boost::json::parse(res->body).as_object();
    EXPECT_EQ(ev.at("responseStatus").as_int64(), r.status) << res->body;
    EXPECT_EQ(ev.at("replayOf").as_string(), r.id);
    // Presence is compared in both directions, so the session without verification must not report
    // a check at all.
    EXPECT_EQ(ev.contains("signatureCheck"), r.outcome != nullptr);
    if (r.outcome) {
      EXPECT_EQ(ev.at("signatureCheck").at("outcome").as_string(), r.outcome);
    }
    const std::size_t after = target_.requests().size() + other.requests().size();
    // The inspector answers once the replay is over, so the count is final here: one more for a
    // delivered replay, the same for a refused one.
    EXPECT_EQ(after, before + (r.reached ? 1 : 0));
    if (r.reached) {
      EXPECT_EQ(std::string(ev.at("responseBody").as_string()).rfind(r.reached, 0), 0u)
          << res->body;
    }
  }
  tarn->signal(SIGINT);
  auto done = tarn->wait(15s);
  EXPECT_EQ(done.exitStatus, 0) << done.err;
  // Replays are marked in the log, which tells them apart from live requests.
  EXPECT_NE(done.out.find("(replay)"), std::string::npos) << done.out;
  EXPECT_EQ(done.out.find("whsec_up_replay"), std::string::npos);
}

// Ctrl+C closes as a session alone does: the closing line, then the inspector (which writes
// the answer of a replay still in flight), and only then the transports.
TEST_F(TarnUp, CtrlCClosesTheInspectorBeforeTheTransports) {
  using Clock = std::chrono::steady_clock;
  // Shared with the callbacks, which the target and the relay may still run after a failed
  // assertion has left this body.
  auto slowArrived = std::make_shared<std::promise<Clock::time_point>>();
  target_.setHandler([slowArrived](const RecordedRequest& r) {
    Reply rep{200, "", {}, "answer:" + r.target};
    if (r.target == "/slow") {
      // A promise can be set only once and a second set_value throws, so exactly one request in
      // this test may ask for /slow.
      slowArrived->set_value(Clock::now());
      rep.delayBeforeHeaders = 1s;
    }
    return rep;
  });
  const std::string file = writeFile("[[tunnel]]\nname = \"a\"\ntransport = \"poll\"\nport = " +
                                     std::to_string(target_.port()) + "\n");
  auto tarn = up({"--file", file, "--inspector-port", std::to_string(restartablePort())},
                 {{"TARN_API_KEY", kSessionKey}});
  ASSERT_TRUE(tarn->waitForOutput("  [a]\n", 20s)) << tarn->out() << tarn->err();
  const std::string out = tarn->out();
  const int port = bannerInspectorPort(out);
  ASSERT_NE(port, 0) << out;
  // The relay's own object for this session is needed, because the moment the transport closes is
  // visible only from the relay's side.
  auto relayed = relay_->hub().find(bannerOf(out, "a", "Session ID"));
  ASSERT_TRUE(relayed);
  auto ended = std::make_shared<std::promise<Clock::time_point>>();
  // Registered before the interrupt is sent, so the end of the session cannot be missed. The
  // callback owns a share of the promise and does not refer to this function's locals.
  relayed->onEnded([ended](const std::string&) { ended->set_value(Clock::now()); });

  // A quick first request, made only so that the inspector has an event that can be replayed.
  ASSERT_EQ(sendExpectingAnswer("POST", bannerOf(out, "a", "Path URL") + "/fast", "x").status, 200);
  ASSERT_TRUE(eventually([&] { return inspectorEvents(port).size() == 1; }));
  const std::string id(inspectorEvents(port)[0].at("id").as_string());
  // The replay blocks until the target answers, so it runs on a thread of its own. The references
  // it captures stay valid even if an assertion returns early: a future from std::async waits in
  // its destructor, and it is destroyed before `id` and `port`.
  auto replay = std::async(std::launch::async, [&] {
    return sendRequest(
        "POST", "http://127.0.0.1:" + std::to_string(port) + "/api/requests/" + id + "/replay",
        R"({"path":"/slow"})", {{"Content-Type", "application/json"}});
  });
  auto arrived = slowArrived->get_future();
  // The interrupt must find the replay in flight. Sent before the request reached the target, it
  // might stop the replay from starting, and the order of closing would go untested.
  ASSERT_EQ(arrived.wait_for(10s), std::future_status::ready); // it waits at the target
  // The same second as the delay in the handler; change both together.
  const Clock::time_point answerDue = arrived.get() + 1s;
  tarn->signal(SIGINT);
  // tarn already has the signal at this point, so a 200 with the target's status inside shows that
  // the inspector stayed up long enough to deliver the answer.
  auto res = replay.get();
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(boost::json::parse(res->body).at("responseStatus").as_int64(), 200) << res->body;
  auto done = tarn->wait(15s);
  EXPECT_EQ(done.exitStatus, 0) << done.err;
  EXPECT_NE(done.out.find("[tarn] a: Tunnel closed."), std::string::npos) << done.out;
  auto endedAt = ended->get_future();
  ASSERT_EQ(endedAt.wait_for(5s), std::future_status::ready);
  // The inspector's close waited for the replay's answer; the transport closed after it.
  EXPECT_GE(endedAt.get(), answerDue - 20ms) << "the transport closed before the inspector";
}
