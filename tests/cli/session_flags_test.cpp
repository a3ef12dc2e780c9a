// The command-line edge cases of tunnel and listen, seen through what the session shows.
#include <csignal>
#include <fstream>
#include <regex>

#include "tarn_fixture.h"

using namespace std::chrono_literals;
using namespace tarn::testing;

namespace {

// Searches what the process has printed so far and returns the run of non-space characters after
// the arrow, so the note in brackets behind the target is left out. No match gives an empty
// string. The output is kept in a named local because the match results point into it.
std::string forwarding(Process& p) {
  std::regex re(R"(  Forwarding   : -> ([^ ]*) )");
  std::smatch m;
  std::string out = p.out();
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

/// Starts a session, returns the local target its banner shows, and closes it.
std::string targetShownFor(TarnSession& t, std::unique_ptr<Process> p) {
  // "Press Ctrl+C" stands on the banner's last line, so once it is seen the Forwarding line has
  // been printed too. EXPECT is used because ASSERT needs a function that returns void.
  EXPECT_TRUE(p->waitForOutput("Press Ctrl+C", 15s)) << p->err();
  std::string target = forwarding(*p);
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(10s).exitStatus, 0);
  (void)t;
  return target;
}

TEST_F(TarnSession, PortAndPositionalForms) {
  // Hexadecimal is accepted for the port: 0x1F90 is 4096 + 3840 + 144 = 8080, and the banner shows
  // it in decimal.
  EXPECT_EQ(
      targetShownFor(*this, start("tunnel", {"--api-key", kSessionKey, "--inspector-port", "0",
                                             "--port", "0x1F90", "--host", "localhost"})),
      "http://localhost:8080");
  // Parsing stops at "extra": the port flag after it is ignored.
  EXPECT_EQ(targetShownFor(*this, start("tunnel", {"--api-key", kSessionKey, "--inspector-port",
                                                   "0", "extra", "--port", "8080"})),
            "http://127.0.0.1:3000");
  // The source id may also follow the flags; a second one is ignored.
  auto p = start("listen", {"--target", "http://localhost:4000", "--api-key", kSessionKey,
                            "--inspector-port", "0", "src_1", "src_2"});
  ASSERT_TRUE(p->waitForOutput("Press Ctrl+C", 15s)) << p->err();
  // The newline in the searched text makes the match exact: "src_1 src_2" on that line would fail.
  EXPECT_NE(p->out().find("  Source ID    : src_1\n"), std::string::npos);
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(10s).exitStatus, 0);
}

TEST_F(TarnSession, CommandLineFailures) {
  // A saved key is overridden by an explicitly empty flag.
  std::filesystem::create_directories(home_ / ".tarn");
  std::ofstream(home_ / ".tarn" / "config.json")
      << "{\"serverUrl\":\"" << relay_->apiUrl() << "\",\"apiKey\":\"" << kSessionKey << "\"}";
  struct Row {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string errPrefix;
  } rows[] = {
      {"empty key flag",
       {"tunnel", "--api-key", ""},
       1,
       "Error: No API key found. Run `tarn login` or pass --api-key.\n"},
      {"listen without source, even without key",
       {"listen", "--api-key="},
       1,
       "Error: sourceId is required. Usage: tarn listen <sourceId> --target "
       "http://localhost:3000\n"},
      {"bad port",
       {"tunnel", "--port", "abc"},
       2,
       "invalid value \"abc\" for flag -port: parse error\nUsage of tunnel:\n"},
      {"port past the last one",
       {"tunnel", "--port", "0x10000"},
       2,
       "invalid value \"0x10000\" for flag -port: value out of range\nUsage of tunnel:\n"},
      {"negative port", {"tunnel", "--port=-1"}, 2, "invalid value \"-1\" for flag -port: value"},
      {"inspector port out of range",
       {"listen", "src_1", "--inspector-port", "65536"},
       2,
       "invalid value \"65536\" for flag -inspector-port: value out of range\nUsage of listen:\n"},
      {"unknown log format",
       {"tunnel", "--log-format", "yaml"},
       2,
       "invalid value \"yaml\" for flag -log-format: want \"text\" or \"json\"\nUsage of "
       "tunnel:\n"},
      {"unknown flag",
       {"listen", "src_1", "--nope"},
       2,
       "flag provided but not defined: -nope\nUsage of listen:\n"},
      {"help", {"tunnel", "-h"}, 0, "Usage of tunnel:\n"},
  };
  for (const auto& row : rows) {
    auto r = runProcess(TARN_BINARY, row.args, env(), 10s);
    EXPECT_EQ(r.exitStatus, row.status) << row.name << ": " << r.err;
    EXPECT_EQ(r.err.substr(0, row.errPrefix.size()), row.errPrefix) << row.name;
    EXPECT_EQ(r.err.find(kSessionKey), std::string::npos) << row.name << ": key shown";
    EXPECT_EQ(r.out, "") << row.name;
  }
  // The listing names every flag, with the key's default hidden.
  auto help = runProcess(TARN_BINARY, {"tunnel", "--help"}, env(), 10s);
  EXPECT_NE(help.err.find("  -api-key string\n    \tWorkspace API key\n"), std::string::npos)
      << help.err;
  EXPECT_NE(help.err.find("  -port int\n    \tLocal port to forward incoming webhooks to "
                          "(default 3000)\n"),
            std::string::npos);
}

TEST_F(TarnSession, InspectorPortOfZeroOrBelowDisablesIt) {
  for (std::string port : {"0", "-1", "-0x10000"}) {
    SCOPED_TRACE(port);
    auto p = start("tunnel", {"--api-key", kSessionKey, "--inspector-port", port});
    ASSERT_TRUE(p->waitForOutput("Press Ctrl+C", 15s)) << p->err();
    EXPECT_EQ(p->out().find("Inspector"), std::string::npos) << p->out();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(10s).exitStatus, 0);
    EXPECT_EQ(p->err(), "");
  }
}

TEST_F(TarnSession, KeyFromEnvironment) {
  // The key is padded with two spaces in front and one behind, and no key flag is passed, so the
  // session depends on the variable being read and trimmed.
  auto p = start("tunnel", {"--inspector-port", "0"}, {{"TARN_API_KEY", "  " + kSessionKey + " "}});
  ASSERT_TRUE(p->waitForOutput("Press Ctrl+C", 15s)) << p->err();
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(10s).exitStatus, 0);
}

} // namespace

namespace {

TEST_F(TarnSession, ServerFlagBringsItsOwnGrpcAddressAndTheBannerNamesTheRelay) {
  tarn::relay::RelayConfig cfg;
  cfg.hub.apiKeys = {kSessionKey};
  cfg.relayTimeout = 10s;
  ASSERT_NO_FATAL_FAILURE(startRelay(cfg, {.ws = true, .grpc = true}));
  const std::string grpc = "127.0.0.1:" + std::to_string(grpc_->port());
  std::filesystem::create_directories(home_ / ".tarn");
  std::ofstream(home_ / ".tarn" / "config.json")
      << R"({"serverUrl":")" << relay_->apiUrl() << R"(","apiKey":")" << kSessionKey
      << R"(","grpcAddress":")" << grpc << R"("})";
  const std::string dead = "http://127.0.0.1:" + std::to_string(refusedPort());

  // The saved relay, over its saved gRPC address, named in the banner.
  {
    Process p(TARN_BINARY, {"tunnel", "--inspector-port", "0"}, env());
    ASSERT_TRUE(p.waitForOutput("Press Ctrl+C", 15s)) << p.err();
    EXPECT_NE(p.out().find("Connected (grpc)"), std::string::npos) << p.out();
    EXPECT_EQ(bannerValue(p.out(), "Relay"), grpc + " (gRPC)") << p.out();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(10s).exitStatus, 0);
  }
  // Another server on the command line: its own gRPC address, not the saved relay's.
  {
    Process p(TARN_BINARY, {"tunnel", "--inspector-port", "0", "--server", dead}, env());
    auto done = p.wait(30s);
    EXPECT_EQ(done.exitStatus, 1) << done.out;
    EXPECT_EQ(done.out.find("Connected"), std::string::npos) << done.out;
    EXPECT_NE(done.err.find("Failed to establish tunnel: "), std::string::npos) << done.err;
    EXPECT_NE(done.err.find(dead.substr(7)), std::string::npos) << done.err;
  }
  // Unless --grpc names one; over WebSocket the banner names the server's host.
  {
    Process p(TARN_BINARY,
              {"tunnel", "--inspector-port", "0", "--server", relay_->apiUrl(), "--grpc", grpc},
              env());
    ASSERT_TRUE(p.waitForOutput("Press Ctrl+C", 15s)) << p.err();
    EXPECT_NE(p.out().find("Connected (grpc)"), std::string::npos) << p.out();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(10s).exitStatus, 0);
  }
  {
    Process p(
        TARN_BINARY,
        {"tunnel", "--inspector-port", "0", "--server", relay_->apiUrl(), "--transport", "ws"},
        env());
    ASSERT_TRUE(p.waitForOutput("Press Ctrl+C", 15s)) << p.err();
    EXPECT_EQ(bannerValue(p.out(), "Relay"), relay_->apiUrl().substr(7)) << p.out();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(10s).exitStatus, 0);
  }
}

} // namespace
