// What a session writes for scripts and terminals: --log-format json, the coloured status on
// a terminal only, and the hint after the local target refused the first request.
#include <csignal>
#include <regex>
#include <sstream>

#include <boost/json.hpp>

#include "tarn_fixture.h"

using namespace std::chrono_literals;
using namespace tarn::testing;

namespace {

// The fraction is optional but the final Z is not: "2024-05-01T09:30:12Z" and
// "2024-05-01T09:30:12.5Z" match, while a time ending in "+02:00" does not.
const std::regex kRfc3339Utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)");

// A failed ASSERT in here leaves this helper and not the calling test, which goes on with its own
// checks.
void expectTime(const boost::json::object& o) {
  ASSERT_TRUE(o.contains("time") && o.at("time").is_string());
  EXPECT_TRUE(std::regex_match(std::string(o.at("time").as_string()), kRfc3339Utc)) << o.at("time");
}

// Follows one session through its whole JSON log: a session line at the start, a request line for
// the one request, and a disconnected line when the relay ends it.
TEST_F(TarnSession, JsonLogCarriesOneObjectPerLine) {
  target_.setHandler([](const RecordedRequest&) {
    Reply rep;
    rep.status = 204;
    return rep;
  });
  auto tarn = startInspected({"--log-format", "json"});
  const std::string inspectorPort = std::to_string(inspectorPort_);
  ASSERT_TRUE(tarn->waitForOutput("\"type\":\"session\"", 15s)) << tarn->err();
  // People still get the banner, on standard error.
  EXPECT_TRUE(tarn->waitForOutput("Press Ctrl+C", 5s, /*fromStderr=*/true));
  // Standard output must hold exactly one line at this point, which also shows that the banner did
  // not go there as well.
  auto first = jsonLines(tarn->out());
  ASSERT_EQ(first.size(), 1u) << tarn->out();
  const boost::json::object session = first[0];
  expectTime(session);
  EXPECT_EQ(session.at("transport").as_string(), "http-poll");
  EXPECT_EQ(session.at("mode").as_string(), "tunnel");
  EXPECT_EQ(session.at("static").as_bool(), false);
  EXPECT_EQ(session.at("target").as_string(), target_.url());
  EXPECT_EQ(session.at("inspectorUrl").as_string(), "http://localhost:" + inspectorPort);
  for (const char* key : {"sessionId", "subdomain", "publicUrl", "pathUrl", "version"})
    EXPECT_FALSE(session.at(key).as_string().empty()) << key;
  const std::string pathUrl(session.at("pathUrl").as_string());

  // The URL and body are chosen for the checks below: path and query are logged as separate
  // fields, the angle brackets need escaping in the JSON, and "twelve bytes" is 12 bytes long.
  auto res = sendExpectingAnswer("POST", pathUrl + "/hooks/ab?x=1&y=<2>", "twelve bytes");
  EXPECT_EQ(res.status, 204);
  ASSERT_TRUE(tarn->waitForOutput("\"type\":\"request\"", 5s)) << tarn->out();

  const std::string sessionId(session.at("sessionId").as_string());
  // Ends the session from the relay's side, so tarn stops without a signal. That gives exit status
  // 1 and a "disconnected" line, where SIGINT gives 0 and "closed".
  relay_->hub().endSession(sessionId, "ended by the relay");
  auto done = tarn->wait(10s);
  EXPECT_EQ(done.exitStatus, 1);
  EXPECT_NE(done.err.find("\n[tarn] Tunnel disconnected: "), std::string::npos) << done.err;

  auto lines = jsonLines(done.out);
  ASSERT_EQ(lines.size(), 3u) << done.out;
  const auto& req = lines[1];
  EXPECT_EQ(req.at("type").as_string(), "request");
  expectTime(req);
  EXPECT_EQ(req.at("method").as_string(), "POST");
  EXPECT_EQ(req.at("path").as_string(), "/hooks/ab");
  // The parser has undone the escapes, so the plain brackets are back here. The raw text is
  // checked separately below.
  EXPECT_EQ(req.at("query").as_string(), "x=1&y=<2>");
  EXPECT_EQ(req.at("status").as_int64(), 204);
  EXPECT_GE(req.at("latencyMs").as_int64(), 0);
  EXPECT_EQ(req.at("requestBytes").as_int64(), 12);
  // The key is left out altogether when the target answered; the test with a dead target expects
  // it to be there and not empty.
  EXPECT_FALSE(req.contains("error"));
  // The program's JSON rules hold here too.
  EXPECT_NE(done.out.find("y=\\u003c2\\u003e"), std::string::npos);

  EXPECT_EQ(lines[2].at("type").as_string(), "disconnected");
  expectTime(lines[2]);
  EXPECT_FALSE(lines[2].at("reason").as_string().empty());
}

// With nothing listening on the target port, the sender gets a 502 through the tunnel and the log
// line ends with the reason in brackets.
TEST_F(TarnSession, TextLogSaysWhyAForwardGotNoAnswer) {
  const unsigned short dead = refusedPort(); // nothing listens here
  auto tarn = start("tunnel", {"--port", std::to_string(dead), "--api-key", kSessionKey,
                               "--inspector-port", "0"});
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->err();
  auto res = sendExpectingAnswer("POST", bannerValue(tarn->out(), "Path URL") + "/evt", "1234567");
  EXPECT_EQ(res.status, 502);
  ASSERT_TRUE(tarn->waitForOutput("\n", 5s));
  EXPECT_TRUE(tarn->waitForOutput(" raw bytes) [no answer: connection refused]\n", 5s))
      << tarn->out();
  EXPECT_NE(tarn->out().find("/evt"), std::string::npos);
  tarn->signal(SIGINT);
  EXPECT_EQ(tarn->wait(10s).exitStatus, 0);
}

// Covers a listen session whose target refuses the connection and which is then closed by SIGINT.
// Standard output must stay pure JSON, while the hint and the closing message go to standard
// error.
TEST_F(TarnSession, JsonLogReportsErrorsAndTheOrderlyClose) {
  const unsigned short dead = refusedPort(); // nothing listens here
  // The format is given as --log-format=json here and as two arguments in the test above, so both
  // spellings are exercised. Inspector port 0 goes with the empty inspectorUrl expected below.
  auto tarn =
      start("listen", {"src_1", "--target", "http://127.0.0.1:" + std::to_string(dead), "--api-key",
                       kSessionKey, "--inspector-port", "0", "--log-format=json"});
  ASSERT_TRUE(tarn->waitForOutput("\"type\":\"session\"", 15s)) << tarn->err();
  // A listen session is reached through its source's path on the relay's ingress, so no URL has to
  // be taken from the session line.
  auto res = sendExpectingAnswer("PUT", relay_->ingressUrl() + "/s/src_1/evt", "");
  EXPECT_EQ(res.status, 502);
  ASSERT_TRUE(tarn->waitForOutput("\"type\":\"request\"", 5s)) << tarn->out();
  // The hint goes where people look, never into the JSON.
  const std::string hint =
      "hint: is your server listening on 127.0.0.1:" + std::to_string(dead) + "?\n";
  EXPECT_TRUE(tarn->waitForOutput(hint, 5s, /*fromStderr=*/true)) << tarn->err();
  tarn->signal(SIGINT);
  auto done = tarn->wait(10s);
  EXPECT_EQ(done.exitStatus, 0);
  EXPECT_NE(done.err.find("[tarn] Tunnel closed. Local inspector memory purged.\n"),
            std::string::npos);

  auto lines = jsonLines(done.out);
  // Session, request and closed. A hint or banner line on standard output would upset this count.
  ASSERT_EQ(lines.size(), 3u) << done.out;
  EXPECT_EQ(lines[0].at("mode").as_string(), "listen");
  EXPECT_EQ(lines[0].at("sourceId").as_string(), "src_1");
  EXPECT_EQ(lines[0].at("inspectorUrl").as_string(), "");
  EXPECT_EQ(lines[1].at("status").as_int64(), 502);
  EXPECT_EQ(lines[1].at("requestBytes").as_int64(), 0);
  EXPECT_FALSE(lines[1].at("error").as_string().empty());
  EXPECT_EQ(lines[2].at("type").as_string(), "closed");
  expectTime(lines[2]);
}

/// Runs tarn on a pseudo-terminal (through script(1)) and returns what it wrote there once
/// a request line has appeared.
std::string onTerminal(ProcessOptions opts, const std::string& server, const std::string& target,
                       const std::string& ingress, const std::string& sourceId) {
  // The command is one string because script's -c option takes it that way. The API key is not in
  // it; the callers pass it in the environment.
  const std::string cmd = std::string(TARN_BINARY) + " listen " + sourceId + " --server " + server +
                          " --transport poll --inspector-port 0 --target " + target;
  // opts was passed by value, so this does not change the caller's copy.
  opts.setEnv["TERM"] = "xterm";
  // -q silences script's own start and end messages and -c names the command to run. The
  // transcript file is /dev/null because the test reads what script copies to its own output.
  Process p("/usr/bin/script", {"-qfec", cmd, "/dev/null"}, opts);
  if (!p.waitForOutput("Press Ctrl+C", 15s)) {
    // The ASSERT macros need a function that returns void, so the failure is recorded by hand and
    // an empty string is returned, on which the caller's search then fails too.
    ADD_FAILURE() << "no banner: " << p.out();
    return "";
  }
  auto res = sendExpectingAnswer("POST", ingress + "/s/" + sourceId + "/evt", "x");
  EXPECT_EQ(res.status, 201);
  // Waits for the end of the request line, so that the returned text holds the status together
  // with what surrounds it.
  EXPECT_TRUE(p.waitForOutput("raw bytes)", 5s)) << p.out();
  return p.out(); // the Process ends script, and the terminal's hangup ends tarn
}

// Runs the same request three ways: on a terminal, on a terminal with NO_COLOR set, and into a
// pipe. The escape codes may appear in the first case alone.
TEST_F(TarnSession, StatusIsColouredOnATerminalOnly) {
  if (::access("/usr/bin/script", X_OK) != 0)
    GTEST_SKIP() << "script(1) is not installed";
  target_.setHandler([](const RecordedRequest&) {
    Reply rep;
    rep.status = 201;
    return rep;
  });
  ProcessOptions colour = env({{"TARN_API_KEY", kSessionKey}});
  // A NO_COLOR inherited from whoever runs the tests would turn off the colour this case expects.
  colour.unsetEnv.push_back("NO_COLOR");
  std::string tty =
      onTerminal(colour, relay_->apiUrl(), target_.url(), relay_->ingressUrl(), "src_1");
  // ESC[32m switches to green and ESC[0m resets, so the colour covers the three digits and neither
  // the arrow nor the bracket.
  EXPECT_NE(tty.find(" -> \x1b[32m201\x1b[0m ("), std::string::npos) << tty;

  ProcessOptions noColour = env({{"TARN_API_KEY", kSessionKey}, {"NO_COLOR", "1"}});
  tty = onTerminal(noColour, relay_->apiUrl(), target_.url(), relay_->ingressUrl(), "src_1");
  EXPECT_NE(tty.find(" -> 201 ("), std::string::npos) << tty;
  EXPECT_EQ(tty.find('\x1b'), std::string::npos) << tty;

  // A pipe gets the specified bytes.
  auto piped = start("listen", {"src_1", "--target", target_.url(), "--inspector-port", "0"},
                     {{"TARN_API_KEY", kSessionKey}, {"TERM", "xterm"}});
  ASSERT_TRUE(piped->waitForOutput("Press Ctrl+C", 15s)) << piped->err();
  sendExpectingAnswer("POST", relay_->ingressUrl() + "/s/src_1/evt", "x");
  ASSERT_TRUE(piped->waitForOutput("raw bytes)\n", 5s));
  // TERM is xterm for this run as well, so the lack of colour cannot come from an unset TERM.
  EXPECT_EQ(piped->out().find('\x1b'), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      piped->out(),
      std::regex(R"(\n  \d\d:\d\d:\d\d  POST   /evt {28} -> 201 \(\d+ms, 1 raw bytes\)\n)")))
      << piped->out();
  piped->signal(SIGINT);
  EXPECT_EQ(piped->wait(10s).exitStatus, 0);
}

TEST_F(TarnSession, HintsAfterRecognisableFailures) {
  const unsigned short dead = refusedPort();
  const std::string deadServer = "http://127.0.0.1:" + std::to_string(dead);
  // message is matched as a prefix, because the cause that follows it can depend on the system.
  // hint is compared with everything from "hint: " to the end of standard error, and an empty one
  // means that no hint may appear.
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> vars;
    std::string message; // the specified line, unchanged
    std::string hint;
  } rows[] = {
      {"tunnel, relay not reachable",
       {"tunnel", "--server", deadServer, "--transport", "poll", "--api-key", "k"},
       {},
       "Failed to establish tunnel: ",
       "hint: check --server (" + deadServer +
           ") and that the relay is reachable from this "
           "machine\n"},
      {"whoami, relay not reachable",
       {"whoami", "--server", deadServer, "--api-key", "k"},
       {},
       "Credential check failed: ",
       "hint: check --server (" + deadServer +
           ") and that the relay is reachable from this "
           "machine\n"},
      {"tunnel, key refused",
       {"tunnel", "--server", relay_->apiUrl(), "--transport", "poll", "--api-key", "wrong"},
       {},
       "Failed to establish tunnel: ",
       "hint: run `tarn login` to save a valid API key for this server\n"},
      {"whoami, key from the environment refused",
       {"whoami", "--server", relay_->apiUrl()},
       {{"TARN_API_KEY", "wrong"}},
       "Credential check failed: invalid or unauthorized API key (HTTP 401)\n",
       "hint: the API key comes from TARN_API_KEY, which overrides any saved key; correct or "
       "unset it, or run `tarn login`\n"},
      {"login, key refused: no hint to log in",
       {"login", "--server", relay_->apiUrl(), "--api-key", "wrong"},
       {},
       "Authentication failed: invalid or unauthorized API key (HTTP 401)\n",
       ""},
  };
  for (const auto& row : rows) {
    auto r = runProcess(TARN_BINARY, row.args, env(row.vars), 20s);
    EXPECT_EQ(r.exitStatus, 1) << row.name;
    // rfind with position 0 can match at the very start or not at all, so a result of 0 means that
    // the text begins with the message.
    ASSERT_EQ(r.err.rfind(row.message, 0), 0u) << row.name << ": " << r.err;
    const std::size_t hintAt = r.err.find("hint: ");
    if (row.hint.empty()) {
      EXPECT_EQ(hintAt, std::string::npos) << row.name << ": " << r.err;
      continue;
    }
    // Must hold before the next lines run: substr would throw on npos. The index hintAt - 1 is
    // valid because the message already stands at the start.
    ASSERT_NE(hintAt, std::string::npos) << row.name << ": " << r.err;
    EXPECT_EQ(r.err.substr(hintAt), row.hint) << row.name; // the last line, and only one
    EXPECT_EQ(r.err[hintAt - 1], '\n') << row.name;
  }
}

} // namespace
