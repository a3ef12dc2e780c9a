// The tarn binary with --reconnect against a stand-in relay that is stopped, restarted on the
// same ports, ends sessions and refuses them, over each transport where it applies.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <map>
#include <regex>
#include <thread>
#include <unistd.h>

#include "relay/grpc_endpoint.h"
#include "relay/relay.h"
#include "relay/ws_endpoint.h"
#include "support/http_server.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/tunnel_helpers.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;

// The one key the relay accepts. It also owns the reserved name "dev-team" and is what startTarn
// passes to the binary, so revoking it refuses every later registration by that process.
const std::string kKey = "tk_live_reconnect_key";

/// The relay's three endpoints, stopped and started again on the ports of the first start.
/// Those are below the ephemeral range, so another test's connection cannot take one while
/// the relay is down; a port another test chose as well is waited for, within a bound.
class Relay {
public:
  void start() {
    // Ports are drawn once. Later starts reuse them, because a running tarn was given these
    // addresses on its command line and the path URL must stay valid. Each draw excludes the ports
    // already chosen.
    if (!started_) {
      started_ = true;
      apiPort_ = freshPort({});
      ingressPort_ = freshPort({apiPort_});
      grpcPort_ = freshPort({apiPort_, ingressPort_});
    }
    const auto until = std::chrono::steady_clock::now() + 5s;
    // The first try is made outside the loop, so there is at least one however the clock runs.
    bool listening = tryStart();
    while (!listening && std::chrono::steady_clock::now() < until) {
      // A failed try can leave part of the relay listening, for example the API up while the gRPC
      // port is taken. It is torn down before the next try so that it does not hold its own ports.
      stop();
      std::this_thread::sleep_for(100ms);
      listening = tryStart();
    }
    // A failed ASSERT returns from start() only; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(listening) << "the relay could not listen on ports " << apiPort_ << ", "
                           << ingressPort_ << " and " << grpcPort_;
    // Where the OS picked (no port found above), the restart keeps its pick.
    apiPort_ = server_->apiPort();
    ingressPort_ = server_->ingressPort();
    grpcPort_ = grpc_->port();
  }
  // The WebSocket and gRPC endpoints were built on the hub of server_, so they go first. Resetting
  // an empty pointer does nothing, so this may be called after a partial start or twice in a row.
  void stop() {
    grpc_.reset();
    ws_.reset();
    server_.reset();
  }
  // Needs a started relay, since server_ is null after stop(). A restart makes a new hub, so do
  // not keep this reference, and arm faults again if they are still wanted.
  relay::Hub& hub() { return server_->hub(); }
  std::string apiUrl() const { return "http://127.0.0.1:" + std::to_string(apiPort_); }
  std::string grpcAddress() const { return "127.0.0.1:" + std::to_string(grpcPort_); }
  unsigned short ingressPort() const { return ingressPort_; }

private:
  /// A restartable port none of `taken` holds; 0 (the OS picks) when none turns up.
  static unsigned short freshPort(std::initializer_list<unsigned short> taken) {
    // restartablePort may return 0 or a port already taken, so up to 20 draws are made before the
    // choice is left to the OS.
    for (int i = 0; i < 20; ++i) {
      const unsigned short p = restartablePort();
      if (p != 0 && std::find(taken.begin(), taken.end(), p) == taken.end())
        return p;
    }
    return 0;
  }

  bool tryStart() {
    relay::RelayConfig cfg;
    cfg.hub.apiKeys = {kKey};
    cfg.hub.reserved = {{"dev-team", kKey}};
    cfg.hub.sources = {{"src_1", ""}};
    cfg.relayTimeout = 10s;
    cfg.apiPort = apiPort_;
    cfg.ingressPort = ingressPort_;
    // Builds a new server, with a new hub that knows no earlier session. Whatever ran before must
    // have been stopped first, because ws_ and grpc_ would otherwise still refer to the hub of the
    // server replaced here.
    server_ = std::make_unique<relay::RelayServer>(cfg);
    ws_ = std::make_unique<relay::WsEndpoint>(server_->hub());
    // Set before start(), so no upgrade request can arrive ahead of its handler.
    server_->setUpgradeHandler(ws_->upgradeHandler());
    // On failure grpc_ is not created; start() clears the rest through stop().
    if (!server_->start().ok())
      return false;
    relay::GrpcEndpointConfig g;
    g.port = grpcPort_;
    grpc_ = std::make_unique<relay::GrpcEndpoint>(server_->hub(), g);
    return grpc_->start().ok();
  }

  // Says that the ports have been chosen, not that the relay is running: it stays true after
  // stop().
  bool started_ = false;
  unsigned short apiPort_ = 0;
  unsigned short ingressPort_ = 0;
  unsigned short grpcPort_ = 0;
  // Declared before the two endpoints that use its hub. Members are destroyed in reverse order, so
  // the server outlives them even without a stop().
  std::unique_ptr<relay::RelayServer> server_;
  std::unique_ptr<relay::WsEndpoint> ws_;
  std::unique_ptr<relay::GrpcEndpoint> grpc_;
};

struct Transport {
  const char* flag;   // --transport
  const char* banner; // as the banner names it
};
// GoogleTest finds this by argument-dependent lookup and shows the flag in failure messages;
// without it the struct would be printed as raw bytes.
void PrintTo(const Transport& t, std::ostream* os) {
  *os << t.flag;
}

// Gives each test a running relay, a local target and a home directory of its own. Every TEST_P
// runs once per transport, with GetParam() naming the one in use.
class Reconnect : public ::testing::TestWithParam<Transport> {
protected:
  void SetUp() override {
    relay_.start();
    // The answer repeats the request body after "seen:", so a matching reply shows that this very
    // request went through the tunnel and back.
    target_.setHandler([](const RecordedRequest& r) {
      Reply rep;
      rep.status = 202;
      rep.body = "seen:" + r.body;
      return rep;
    });
    // The process id and the flag keep apart test processes that run at the same time, so none
    // reads another's configuration file.
    home_ = std::filesystem::temp_directory_path() /
            ("tarn-reconnect-" + std::to_string(::getpid()) + "-" + GetParam().flag);
    std::filesystem::create_directories(home_);
  }
  void TearDown() override {
    relay_.stop();
    std::filesystem::remove_all(home_);
  }

  // Starts the binary and returns once its banner is complete, so callers can read the URLs from
  // out() straight away. The arguments are ordered command, common options, --reconnect, extra.
  std::unique_ptr<Process> startTarn(std::vector<std::string> extra, int inspectorPort = 0,
                                     std::vector<std::string> command = {"tunnel"},
                                     const std::map<std::string, std::string>& env = {},
                                     bool reconnectFlag = true) {
    std::vector<std::string> args = command;
    // The tunnel command gets the target's port here; for another command, such as listen, the
    // caller passes the target in extra.
    if (command.front() == "tunnel")
      extra.insert(extra.begin(), {"--port", std::to_string(target_.port())});
    const std::vector<std::string> common = {"--server",         relay_.apiUrl(),
                                             "--grpc",           relay_.grpcAddress(),
                                             "--transport",      GetParam().flag,
                                             "--inspector-port", std::to_string(inspectorPort),
                                             "--api-key",        kKey};
    args.insert(args.end(), common.begin(), common.end());
    if (reconnectFlag)
      args.push_back("--reconnect");
    // The extra options come last so that they can override the common ones: "--transport auto" in
    // one test replaces the transport of the parameter.
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Process>(TARN_BINARY, args, tarnEnv(home_.string(), env));
    // EXPECT, because ASSERT cannot be used in a function that returns a value. A missing banner
    // is recorded with both streams, and the process is still returned.
    EXPECT_TRUE(p->waitForOutput("Press Ctrl+C", 15s)) << p->out() << p->err();
    return p;
  }

  // The whole line with its newline, so that count() and waitForOutput see only a finished one.
  // For ws it is "[tarn] Reconnected over websocket".
  static std::string reconnected() {
    return std::string("[tarn] Reconnected over ") + GetParam().banner + "\n";
  }

  Relay relay_;
  HttpServer target_;
  std::filesystem::path home_;
};

TEST_P(Reconnect, RelayRestartedKeepsTheStaticUrlAndWebhooksFlowAgain) {
  // The relay reserves "dev-team" for kKey, so a new session can claim the same name and the path
  // URL survives the restart.
  auto tarn = startTarn({"--subdomain", "dev-team"}, restartablePort());
  const std::string pathUrl = bannerValue(tarn->out(), "Path URL");
  ASSERT_FALSE(pathUrl.empty()) << tarn->out();
  // Where it listens: a port taken on either loopback meanwhile moves it to the next.
  std::smatch bound;
  // Kept in a variable because the match results point into this string; regex_search does not
  // accept a temporary here.
  const std::string inspectorLine = bannerValue(tarn->out(), "Inspector");
  ASSERT_TRUE(std::regex_search(inspectorLine, bound, std::regex("^http://localhost:([0-9]+) ")))
      << tarn->out();
  const std::string inspector = bound[1].str();
  EXPECT_EQ(sendExpectingAnswer("POST", pathUrl + "/one", "1").body, "seen:1");

  relay_.stop();
  // Long polling retries an unreachable relay quietly; it hears of the loss from the new one.
  if (std::string(GetParam().flag) != "poll") {
    ASSERT_TRUE(tarn->waitForOutput("[tarn] Tunnel disconnected: ", 20s, true)) << tarn->err();
  }
  relay_.start();
  ASSERT_TRUE(tarn->waitForOutput(reconnected(), 20s, true)) << tarn->err();
  // "0." matches any delay below one second, since the exact wait is not fixed.
  EXPECT_NE(tarn->err().find("[tarn] Reconnecting in 0."), std::string::npos) << tarn->err();
  EXPECT_EQ(sendExpectingAnswer("POST", pathUrl + "/two", "2").body, "seen:2");
  std::string out = tarn->out();
  // First and last occurrence coincide only if the line was printed once; that it was printed at
  // all is known from pathUrl above.
  EXPECT_EQ(out.find("Path URL"), out.rfind("Path URL")) << "the URL stayed: no new lines\n" << out;
  // The inspector stayed up on its port, with the history of both sessions.
  auto snap = sendRequest("GET", "http://127.0.0.1:" + inspector + "/api/requests");
  ASSERT_TRUE(snap.ok()) << snap.error().text << "\n" << tarn->out() << tarn->err();
  EXPECT_NE(snap->body.find("\"path\":\"/two\""), std::string::npos) << snap->body;
  EXPECT_NE(snap->body.find("\"path\":\"/one\""), std::string::npos) << snap->body;

  tarn->signal(SIGINT);
  auto done = tarn->wait(10s);
  EXPECT_EQ(done.exitStatus, 0) << done.err;
  EXPECT_NE(done.out.find("[tarn] Tunnel closed."), std::string::npos);
}

TEST_P(Reconnect, AnswerOfALostSessionIsLoggedAsNotDelivered) {
  if (std::string(GetParam().flag) == "poll")
    GTEST_SKIP() << "long polling hears of the end only at the poll after the answer";
  target_.setHandler([](const RecordedRequest&) {
    Reply rep;
    rep.status = 200;
    rep.delayBeforeHeaders = 1500ms; // the session is lost meanwhile
    return rep;
  });
  auto tarn = startTarn({});
  const std::string pathUrl = bannerValue(tarn->out(), "Path URL");
  // Sent from another thread, because the call blocks until an answer comes while this thread ends
  // the session. The future waits in its destructor, so pathUrl stays valid for the thread even
  // when an ASSERT returns early.
  auto pending =
      std::async(std::launch::async, [&] { return sendRequest("POST", pathUrl + "/slow", "x"); });
  // The request must have reached the target before the session ends; otherwise there would be no
  // answer to report as lost.
  ASSERT_TRUE(eventually([&] { return target_.requests().size() == 1; })) << tarn->err();
  // The subdomain is the last segment of the path URL, so everything after the final slash is
  // looked up.
  auto s = relay_.hub().findBySubdomain(pathUrl.substr(pathUrl.rfind('/') + 1));
  ASSERT_TRUE(s);
  relay_.hub().endSession(s->record().sessionId, "session expired");
  ASSERT_TRUE(tarn->waitForOutput("-> answer not delivered: session lost (", 10s)) << tarn->out();
  // The target did answer 200, but the log must not show that as a delivered response.
  EXPECT_EQ(tarn->out().find("-> 200 ("), std::string::npos) << tarn->out();
  (void)pending.get();
  tarn->signal(SIGINT);
  EXPECT_EQ(tarn->wait(10s).exitStatus, 0);
}

TEST_P(Reconnect, ListenRegistersTheSameSourceAgain) {
  auto tarn = startTarn({"--target", "http://127.0.0.1:" + std::to_string(target_.port())}, 0,
                        {"listen", "src_1"});
  EXPECT_EQ(bannerValue(tarn->out(), "Source ID"), "src_1") << tarn->out();
  auto s = relay_.hub().findBySource("src_1");
  ASSERT_TRUE(s);
  relay_.hub().endSession(s->record().sessionId, "session expired");
  ASSERT_TRUE(tarn->waitForOutput(reconnected(), 20s, true)) << tarn->err();
  auto again = relay_.hub().findBySource("src_1");
  ASSERT_TRUE(again);
  // A different id shows that the source was registered anew, and that the lookup did not just
  // find the ended session.
  EXPECT_NE(again->record().sessionId, s->record().sessionId);
  // Sent to the ingress port under the source's path, because the source and not a subdomain
  // identifies the session here.
  auto r = sendExpectingAnswer(
      "POST", "http://127.0.0.1:" + std::to_string(relay_.ingressPort()) + "/s/src_1/hook", "l");
  EXPECT_EQ(r.body, "seen:l");
  tarn->signal(SIGINT);
  EXPECT_EQ(tarn->wait(10s).exitStatus, 0);
}

TEST_P(Reconnect, RefusedEphemeralSubdomainGivesANewUrl) {
  auto tarn = startTarn({});
  const std::string first = bannerValue(tarn->out(), "Path URL");
  const std::string sub = first.substr(first.rfind('/') + 1);
  ASSERT_FALSE(sub.empty()) << tarn->out();

  // A session on the old name, of another workspace as far as tarn can tell.
  relay_.hub().armFaults([&](relay::Faults& f) {
    f.failNextRegistration = relay::Refusal{409, relay::reservedText(sub)};
  });
  auto s = relay_.hub().findBySubdomain(sub);
  ASSERT_TRUE(s);
  relay_.hub().endSession(s->record().sessionId, "session expired");
  ASSERT_TRUE(tarn->waitForOutput(reconnected(), 20s, true)) << tarn->err();
  EXPECT_NE(tarn->err().find("[tarn] Subdomain " + sub + " was not kept ("), std::string::npos)
      << tarn->err();
  ASSERT_TRUE(tarn->waitForOutput("  Path URL     : ", 5s)); // present since the banner
  // The reconnect message is on stderr and the new URL on stdout. Nothing orders the two streams
  // for a reader, so the second "Path URL" is waited for separately.
  ASSERT_TRUE(eventually([&] {
    const std::string out = tarn->out();
    return out.find("Path URL") != out.rfind("Path URL");
  }));
  const std::string out = tarn->out();
  // The search starts at the last "Path URL" line, so the value read is the new one and not that
  // of the banner.
  const std::string second = bannerValue(out.substr(out.rfind("  Path URL")), "Path URL");
  EXPECT_NE(second, first);
  EXPECT_EQ(sendExpectingAnswer("POST", second + "/x", "x").body, "seen:x");
  tarn->signal(SIGINT);
  EXPECT_EQ(tarn->wait(10s).exitStatus, 0);
}

TEST_P(Reconnect, RevokedKeyEndsWithTheReason) {
  auto tarn = startTarn({});
  // Nothing else ends the session here: revoking its key has to be enough to make tarn lose it and
  // try again.
  relay_.hub().revokeKey(kKey);
  auto done = tarn->wait(20s);
  EXPECT_EQ(done.exitStatus, 1) << done.err;
  // One attempt is announced, since tarn learns that the key is refused only by registering again.
  // The refusal then ends the run with status 1 instead of a second wait.
  EXPECT_NE(done.err.find("(attempt 1)\u2026\n"), std::string::npos) << done.err;
  EXPECT_NE(done.err.find("Failed to establish tunnel: "), std::string::npos) << done.err;
  EXPECT_NE(done.err.find("invalid or revoked api key"), std::string::npos) << done.err;
  EXPECT_EQ(done.err.find("(attempt 2)"), std::string::npos) << "a refused key is final";
}

/// How often `needle` occurs in `text`.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Moves on by one character, so overlapping occurrences count: "aa" is found twice in "aaa", at
  // 0 and at 1.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

TEST_P(Reconnect, MaxRetriesAgainstARelayThatStaysDownOneLinePerAttempt) {
  if (std::string(GetParam().flag) == "poll")
    GTEST_SKIP() << "long polling retries an unreachable relay without ending the session";
  // With a limit of 3, the failures of attempts 1 and 2 each announce another wait. The third ends
  // the run with the final error, so no attempt 4 is ever announced.
  auto tarn = startTarn({"--max-retries", "3"});
  relay_.stop();
  auto done = tarn->wait(20s);
  EXPECT_EQ(done.exitStatus, 1) << done.err;
  EXPECT_NE(done.err.find("[tarn] Reconnecting in 0."), std::string::npos) << done.err;
  EXPECT_NE(done.err.find("(attempt 1)\u2026\n"), std::string::npos) << done.err;
  // Each failed attempt: one line with the short reason and the next wait.
  EXPECT_NE(done.err.find("[tarn] Attempt 1 failed (connection refused); reconnecting in "),
            std::string::npos)
      << done.err;
  EXPECT_NE(done.err.find("[tarn] Attempt 2 failed (connection refused); reconnecting in "),
            std::string::npos)
      << done.err;
  EXPECT_EQ(done.err.find("(attempt 4)"), std::string::npos) << done.err;
  EXPECT_EQ(done.err.find("falling back"), std::string::npos) << done.err;
  // The transport's own words once, after the first failed attempt, and in the final error.
  EXPECT_EQ(count(done.err, "[tarn]   - " + std::string(GetParam().flag) + ": "), 1u) << done.err;
  EXPECT_NE(done.err.find("Failed to establish tunnel: "), std::string::npos) << done.err;
  relay_.start(); // for TearDown
}

TEST_P(Reconnect, AllTransportsFailingIsOneLinePerAttemptWithoutFallbackNotices) {
  if (std::string(GetParam().flag) != "ws")
    GTEST_SKIP() << "the cascade of all three is the same whichever the parameter";
  // The later --transport overrides the one startTarn adds, so the parameter has no effect in this
  // test.
  auto tarn = startTarn({"--transport", "auto", "--max-retries", "2"});
  relay_.stop();
  auto done = tarn->wait(20s);
  EXPECT_EQ(done.exitStatus, 1) << done.err;
  // Only the output after the loss is judged, as fallback notices during the first connection are
  // not the subject here. If the loss was never reported, substr throws and the test fails.
  const std::string afterLoss = done.err.substr(done.err.find("Tunnel disconnected"));
  EXPECT_EQ(afterLoss.find("Transport ["), std::string::npos) << done.err;
  EXPECT_EQ(afterLoss.find("falling back"), std::string::npos) << done.err;
  EXPECT_NE(afterLoss.find("[tarn] Attempt 1 failed (connection refused); reconnecting in "),
            std::string::npos)
      << done.err;
  // Each of the three transports is named once although the cascade ran twice.
  for (const char* t : {"grpc", "ws", "poll"})
    EXPECT_EQ(count(afterLoss, std::string("[tarn]   - ") + t + ": "), 1u) << t << "\n" << done.err;
  relay_.start();
}

TEST_P(Reconnect, VerboseShowsTheTransportsWordsAfterEveryFailedAttempt) {
  if (std::string(GetParam().flag) != "ws")
    GTEST_SKIP() << "one transport shows it";
  auto tarn = startTarn({"--max-retries", "3", "--verbose"});
  relay_.stop();
  auto done = tarn->wait(20s);
  EXPECT_EQ(done.exitStatus, 1) << done.err;
  // Two and not three: attempts 1 and 2 print the detail, while the third failure is reported
  // through the final error.
  EXPECT_EQ(count(done.err, "[tarn]   - ws: "), 2u) << done.err;
  relay_.start();
}

TEST_P(Reconnect, EveryLossStartsWithAQuickAttempt) {
  // Short blips one after another: none of them waits longer than the first attempt's delay.
  auto tarn = startTarn({});
  const std::string pathUrl = bannerValue(tarn->out(), "Path URL");
  const std::string sub = pathUrl.substr(pathUrl.rfind('/') + 1);
  for (int blip = 1; blip <= 3; ++blip) {
    SCOPED_TRACE(blip);
    // The session must be in the hub before it is ended, because the next line uses the lookup
    // result without a check. Finding it under the same name also shows that the subdomain was
    // kept.
    ASSERT_TRUE(eventually([&] { return relay_.hub().findBySubdomain(sub) != nullptr; }, 10s));
    relay_.hub().endSession(relay_.hub().findBySubdomain(sub)->record().sessionId, "blip");
    // Waits for the reconnect line of this very blip: on the second round the count must reach 2,
    // so the line left from the first cannot satisfy it.
    ASSERT_TRUE(
        eventually([&] { return count(tarn->err(), reconnected()) == std::size_t(blip); }, 15s))
        << tarn->err();
  }
  const std::string err = tarn->err();
  // Three losses give three waits below one second. A delay that kept growing from one loss to the
  // next would miss this count.
  EXPECT_EQ(count(err, "[tarn] Reconnecting in 0."), 3u) << err;
  EXPECT_EQ(err.find("(attempt 2)"), std::string::npos) << err;
  tarn->signal(SIGINT);
  EXPECT_EQ(tarn->wait(10s).exitStatus, 0);
}

TEST_P(Reconnect, ConfigurationAndEnvironmentMakeItTheDefault) {
  if (std::string(GetParam().flag) != "ws")
    GTEST_SKIP() << "the setting does not depend on the transport";
  struct Case {
    const char* name;
    const char* file; // ~/.tarn/config.json, or null
    std::map<std::string, std::string> env;
    std::vector<std::string> flags;
    bool reconnects;
  };
  // Ordered by precedence: the environment overrides the file, and the flag overrides both. Where
  // two sources are set they disagree, so the result shows which one won.
  const std::vector<Case> cases = {
      {"neither: the session ends", nullptr, {}, {}, false},
      {"file", R"({"reconnect": true})", {}, {}, true},
      {"environment", nullptr, {{"TARN_RECONNECT", "1"}}, {}, true},
      {"environment over the file", R"({"reconnect": true})", {{"TARN_RECONNECT", "0"}}, {}, false},
      {"flag over both",
       R"({"reconnect": true})",
       {{"TARN_RECONNECT", "yes"}},
       {"--reconnect=false"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home directory, so the file of the case before is removed; otherwise it
    // would decide the cases that have none.
    std::filesystem::remove_all(home_ / ".tarn");
    if (c.file) {
      std::filesystem::create_directories(home_ / ".tarn");
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // tarn starts and reads it.
      std::ofstream(home_ / ".tarn" / "config.json") << c.file;
    }
    auto tarn = startTarn(c.flags, 0, {"tunnel"}, c.env, /*reconnectFlag=*/false);
    const std::string pathUrl = bannerValue(tarn->out(), "Path URL");
    auto s = relay_.hub().findBySubdomain(pathUrl.substr(pathUrl.rfind('/') + 1));
    ASSERT_TRUE(s) << tarn->out() << tarn->err();
    relay_.hub().endSession(s->record().sessionId, "session expired");
    if (c.reconnects) {
      EXPECT_TRUE(tarn->waitForOutput(reconnected(), 15s, true)) << tarn->err();
      tarn->signal(SIGINT);
      EXPECT_EQ(tarn->wait(10s).exitStatus, 0);
    } else {
      auto done = tarn->wait(10s);
      // Without reconnecting, a session ended by the relay is a failure: tarn exits with 1 by
      // itself, with no signal sent.
      EXPECT_EQ(done.exitStatus, 1) << done.err;
      EXPECT_EQ(done.err.find("Reconnecting"), std::string::npos) << done.err;
    }
  }
}

TEST(ReconnectSetting, BadValuesAreNamedNotGuessed) {
  const auto home = std::filesystem::temp_directory_path() /
                    ("tarn-reconnect-setting-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / ".tarn");
  // No relay is started for this test. The address only has to be one where connecting fails,
  // which keeps the second run short.
  const std::vector<std::string> args = {"tunnel", "--api-key", "k", "--server",
                                         "http://127.0.0.1:1"};
  {
    Process p(TARN_BINARY, args, tarnEnv(home.string(), {{"TARN_RECONNECT", "maybe"}}));
    auto done = p.wait(10s);
    EXPECT_EQ(done.exitStatus, 1);
    // The whole of stderr is compared, so a bad environment value must stop the run before any
    // attempt to connect is reported.
    EXPECT_EQ(done.err, "Error: TARN_RECONNECT is \"maybe\"; use 1 or 0 (or true/false, yes/no, "
                        "on/off).\n");
  }
  {
    // In the file it is named in a warning, and the session goes on without reconnecting.
    std::ofstream(home / ".tarn" / "config.json") << R"({"reconnect": "yes"})";
    Process p(TARN_BINARY, args, tarnEnv(home.string()));
    auto done = p.wait(10s);
    EXPECT_EQ(done.exitStatus, 1);
    // Position 0 means that the warning is the first thing written, ahead of the connection
    // failure.
    EXPECT_EQ(done.err.find("Warning: configuration file " +
                            (home / ".tarn" / "config.json").string() +
                            ": reconnect must be true or false; the value was not used.\n"),
              0u)
        << done.err;
    // Shows that the exit status 1 comes from the missing relay and not from the bad setting,
    // which was only ignored.
    EXPECT_NE(done.err.find("Failed to establish tunnel: "), std::string::npos) << done.err;
  }
  std::filesystem::remove_all(home);
}

TEST_P(Reconnect, InterruptWhileWaitingToRetryClosesAtOnce) {
  if (std::string(GetParam().flag) == "poll")
    GTEST_SKIP() << "long polling retries an unreachable relay without ending the session";
  auto tarn = startTarn({});
  relay_.stop();
  ASSERT_TRUE(tarn->waitForOutput("(attempt 1)", 20s, true)) << tarn->err();
  // Once attempt 2 is announced, one attempt has failed and tarn is waiting again, which is when
  // the signal should arrive.
  ASSERT_TRUE(tarn->waitForOutput("(attempt 2)", 10s, true)) << tarn->err();
  const auto sent = std::chrono::steady_clock::now();
  tarn->signal(SIGINT);
  auto done = tarn->wait(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms);
  // An interrupt counts as a normal close even while the tunnel is down, so the status is 0 and
  // not the 1 of exhausted retries.
  EXPECT_EQ(done.exitStatus, 0) << done.err;
  EXPECT_NE(done.out.find("[tarn] Tunnel closed."), std::string::npos);
  relay_.start();
}

TEST_P(Reconnect, InterruptInTheMiddleOfAReconnectClosesAtOnce) {
  auto tarn = startTarn({});
  const std::string pathUrl = bannerValue(tarn->out(), "Path URL");
  // The relay answers the next registration only after a while: the cascade is under way.
  relay_.hub().armFaults([](relay::Faults& f) { f.registrationDelay = 3000ms; });
  auto s = relay_.hub().findBySubdomain(pathUrl.substr(pathUrl.rfind('/') + 1));
  ASSERT_TRUE(s);
  relay_.hub().endSession(s->record().sessionId, "session expired");
  ASSERT_TRUE(tarn->waitForOutput("(attempt 1)", 10s, true)) << tarn->err();
  std::this_thread::sleep_for(1500ms); // past the wait of at most 0.6 s, into the registration
  const auto sent = std::chrono::steady_clock::now();
  tarn->signal(SIGINT);
  auto done = tarn->wait(10s);
  // The delayed registration starts at most 0.6 s after the announcement and is answered no sooner
  // than 3 s after it. The signal goes out at about 1.5 s, so closing within another 1.5 s means
  // that tarn did not wait for that answer.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms) << done.err;
  EXPECT_EQ(done.exitStatus, 0) << done.err;
  EXPECT_NE(done.out.find("[tarn] Tunnel closed."), std::string::npos);
  EXPECT_EQ(done.err.find("Reconnected"), std::string::npos) << done.err;
  relay_.hub().armFaults([](relay::Faults& f) { f.registrationDelay = 0ms; });
}

// The last argument names the instances after the flag, for example
// "RevokedKeyEndsWithTheReason/ws". These names must be unique and made of letters, digits and
// underscores, which the banner name "http-poll" would not be.
INSTANTIATE_TEST_SUITE_P(Transports, Reconnect,
                         ::testing::Values(Transport{"grpc", "grpc"}, Transport{"ws", "websocket"},
                                           Transport{"poll", "http-poll"}),
                         [](const auto& p) { return std::string(p.param.flag); });

} // namespace
} // namespace tarn::testing
