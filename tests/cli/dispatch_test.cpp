// Runs the built tarn binary and checks stdout, stderr and the exit status separately.

#include "support/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using tarn::testing::ProcessOptions;
using tarn::testing::ProcessResult;
using tarn::testing::runProcess;

// Compared byte for byte with the child's output, so the column spacing, the blank lines and the
// final newline all count. The dash in the first line is spelled as its three UTF-8 bytes. The
// space after \x94 also ends the escape: a hex digit in its place would be read as part of the
// same character.
const char kUsage[] =
    "tarn 0.3.0 \xE2\x80\x94 Native CLI for Tarn Webhook Infrastructure\n"
    "\n"
    "USAGE:\n"
    "  tarn <command> [flags]\n"
    "\n"
    "COMMANDS:\n"
    "  login      Authenticate with your Tarn workspace API key\n"
    "  tunnel     Forward live webhooks over an encrypted tunnel to localhost\n"
    "  listen     Bridge an existing Tarn Inbound Source directly to localhost\n"
    "  whoami     Verify current CLI credentials and server connection\n"
    "  sign       Print a webhook provider's signature headers for a body\n"
    "  replay     Send a recording's (or a HAR's) requests to localhost again\n"
    "  export     Write a recording as a HAR document that keeps the bytes\n"
    "  inspect    Open the inspector on a recording or a HAR, without a relay\n"
    "  version    Print version and build architecture\n"
    "\n"
    "EXAMPLES:\n"
    "  tarn login --server https://relay.example.com --api-key tk_live_...\n"
    "  tarn tunnel --port 3000\n"
    "  tarn tunnel --port 3000 --subdomain dev-team\n"
    "  tarn listen src_01J... --target http://localhost:3000/webhooks\n"
    "\n"
    "PROTOCOLS:\n"
    "  Automatic fallback cascade: gRPC (HTTP/2) -> WebSocket (HTTP/1.1) -> HTTPS Poll.\n"
    "  Local RAM-only web inspector runs at http://localhost:2019 while connected.\n";

// This build runs on x86-64 Linux; other targets print their own names. The commit label
// is the build's own (git describe of the checkout, or "release").
const std::string kVersionLine =
    std::string("tarn 0.3.0 (linux/amd64, commit ") + TARN_COMMIT_LABEL + ")\n";

// A child that can reach no saved credentials and no relay.
ProcessOptions isolated(const std::string& home) {
  // A new HOME alone is not enough: these variables could come in from the shell that runs the
  // tests and change what the child does, so they are removed as well.
  ProcessOptions o;
  o.setEnv["HOME"] = home;
  o.unsetEnv = {"TARN_SERVER_URL", "TARN_API_KEY", "TARN_GRPC_ADDRESS", "TARN_RECONNECT"};
  return o;
}

// Gives each test an empty home directory of its own, which run() hands to every child it starts.
// Children of one test share that directory, so anything one of them writes there is visible to
// the next.
class TarnBinary : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal. If it fails, the assertion leaves SetUp with home_ still
    // empty and the test body does not run.
    char tmpl[] = "/tmp/tarn-cli-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // The arguments start at the command word, since the path of the binary is passed separately.
  ProcessResult run(const std::vector<std::string>& args) {
    return runProcess(TARN_BINARY, args, isolated(home_));
  }

  std::string home_;
};

// One command line with the complete text expected on each stream. Both are compared for equality,
// so an empty err means that nothing at all may be printed there.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// An unknown command still prints the usage on stdout; only stderr and status 1 tell it from a
// help request. A mistyped word after help keeps status 0 and gets the hint alone, without the
// "Unknown command" line.
TEST_F(TarnBinary, DispatchWithoutCommand) {
  const std::vector<Case> cases = {
      {"no arguments", {}, kUsage, "", 0},
      {"help", {"help"}, kUsage, "", 0},
      {"-h", {"-h"}, kUsage, "", 0},
      {"--help", {"--help"}, kUsage, "", 0},
      {"help ignores what names no command", {"help", "--nope", "x"}, kUsage, "", 0},
      {"help of a mistyped command", {"help", "tunel"}, kUsage, "Did you mean tunnel?\n", 0},
      {"version", {"version"}, kVersionLine, "", 0},
      {"-v", {"-v"}, kVersionLine, "", 0},
      {"--version", {"--version"}, kVersionLine, "", 0},
      {"version ignores the rest", {"version", "extra"}, kVersionLine, "", 0},
      // After the specified text, one line with the nearest command when one is near.
      {"case matters", {"Tunnel"}, kUsage, "Unknown command: Tunnel\n\nDid you mean tunnel?\n", 1},
      {"-help is not help", {"-help"}, kUsage, "Unknown command: -help\n\nDid you mean help?\n", 1},
      {"--h is not help", {"--h"}, kUsage, "Unknown command: --h\n\n", 1},
      {"-version is not version",
       {"-version"},
       kUsage,
       "Unknown command: -version\n\nDid you mean version?\n",
       1},
      {"a typo",
       {"lsiten", "src_1"},
       kUsage,
       "Unknown command: lsiten\n\nDid you mean listen?\n",
       1},
      {"unknown word", {"foo", "bar"}, kUsage, "Unknown command: foo\n\n", 1},
      {"empty word", {""}, kUsage, "Unknown command: \n\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run(c.args);
    // Output cut short by the time limit would only produce misleading differences, so a timeout
    // ends the whole test, later rows included.
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitStatus, c.status);
  }
}

TEST_F(TarnBinary, HelpOfACommand) {
  ProcessResult r = run({"help", "tunnel"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  const std::string& h = r.out;
  // A synopsis, a paragraph, the flags in their groups in this order, examples.
  const std::vector<std::string> parts = {
      "USAGE:\n  tarn tunnel [--port PORT] [--host HOST] [--subdomain NAME] [flags]\n\n"
      "  Asks the relay for a public URL",
      "\nCONNECTION FLAGS:\n  --server URL ",
      "\n  --transport NAME ",
      "\nFORWARDING FLAGS:\n  --port PORT ",
      "\n  --forward-timeout DURATION  time a forward may take, e.g. 25s, 2m (default\n"
      "                              25s; 0 = no limit)\n",
      "\nINSPECTOR FLAGS:\n  --inspector-port PORT ",
      "\nOUTPUT FLAGS:\n  --log-format FORMAT ",
      "\nEXAMPLES:\n  tarn tunnel --port 3000\n",
      "\n`tarn tunnel -h` lists every flag with its default.\n"};
  // Each search starts where the last match ended, so the parts must appear in this order without
  // overlapping. A part that ends in a newline has used it up, so the heading that follows needs a
  // newline of its own, which means a blank line before it.
  std::size_t at = 0;
  for (const auto& p : parts) {
    const std::size_t found = h.find(p, at);
    ASSERT_NE(found, std::string::npos) << p << "\n---\n" << h;
    at = found + p.size();
  }
  // Only the text before the examples has to fit in 80 columns; example commands may be longer.
  // The loop above has already proved that the heading exists, so find cannot return npos here.
  for (const auto& line : std::vector<std::string>{h.substr(0, h.find("\nEXAMPLES"))}) {
    std::size_t start = 0;
    while (start < line.size()) {
      // The last line has no newline after it. There find gives npos, min turns that into the
      // size, and start then lands past the end and stops the loop.
      const std::size_t end = std::min(line.find('\n', start), line.size());
      EXPECT_LE(end - start, 80u) << line.substr(start, end - start);
      start = end + 1;
    }
  }
  EXPECT_EQ(h.find("--target"), std::string::npos) << "listen's own flag";

  ProcessResult listen = run({"help", "listen"});
  EXPECT_NE(listen.out.find("tarn listen <sourceId> [--target URL] [flags]"), std::string::npos);
  std::string flat = listen.out;
  // Undoes the line wrapping, so the sentence is found wherever it was broken: "id is\n  required"
  // becomes "id is required". Every replacement shortens the text by two characters, so the loop
  // ends.
  for (std::size_t nl; (nl = flat.find("\n  ")) != std::string::npos;)
    flat.replace(nl, 3, " ");
  EXPECT_NE(flat.find("The source id is required"), std::string::npos) << listen.out;
  EXPECT_EQ(run({"help", "status"}).out, run({"help", "whoami"}).out);

  // The listing of `tarn tunnel --help` stays the flag listing alone.
  ProcessResult listing = run({"tunnel", "--help"});
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(listing.err.rfind("Usage of tunnel:\n", 0), 0u);
  EXPECT_EQ(listing.err.find("CONNECTION"), std::string::npos);
}

// Takes the flag names from the listing that -h prints on stderr and looks each one up in the help
// text on stdout. The check goes one way: a flag that only the help text mentions is not noticed.
TEST_F(TarnBinary, EveryFlagOfACommandIsInItsHelp) {
  for (const char* cmd :
       {"login", "whoami", "tunnel", "listen", "sign", "replay", "export", "inspect"}) {
    SCOPED_TRACE(cmd);
    const std::string listing = run({cmd, "-h"}).err;
    const std::string help = run({"help", cmd}).out;
    ASSERT_NE(listing.find("Usage of "), std::string::npos) << listing;
    std::size_t at = 0;
    int names = 0;
    while ((at = listing.find("\n  -", at)) != std::string::npos) {
      // Skips the newline, two spaces and dash, so at stands on the first letter of the name. The
      // name ends at the space before a type or, for a switch, at the line end: "  -port int"
      // gives "port".
      at += 4;
      const std::string name = listing.substr(at, listing.find_first_of(" \n", at) - at);
      ++names;
      // The space after the name keeps a longer flag with the same beginning from counting as a
      // match.
      EXPECT_NE(help.find("  --" + name + " "), std::string::npos)
          << "--" << name << " is not in `tarn help " << cmd << "`\n"
          << help;
    }
    // Without this, a change in the listing's layout would leave the loop with nothing to check
    // and the test would still pass.
    EXPECT_GT(names, 0);
  }
}

// Flag errors end with status 2, where an unknown command ends with 1. The hint comes after the
// whole listing, so it is checked at the end of stderr and the error itself at the start.
TEST_F(TarnBinary, MistypedFlagGetsTheNearestOne) {
  ProcessResult r = run({"tunnel", "--tranport", "ws"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -tranport\nUsage of tunnel:\n", 0), 0u)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\nDid you mean --transport?\n")) << r.err;
  ProcessResult far = run({"tunnel", "--zzz"});
  EXPECT_EQ(far.err.find("Did you mean"), std::string::npos) << far.err;
  ProcessResult format = run({"listen", "src_1", "--log-format", "yaml"});
  EXPECT_EQ(format.exitStatus, 2);
  EXPECT_EQ(format.err.rfind(
                "invalid value \"yaml\" for flag -log-format: want \"text\" or \"json\"\n", 0),
            0u)
      << format.err;
}

// With -h and --bogus the listing is compared too, so its title must not depend on which of the
// two names was typed. The last expectation keeps two equally silent commands from passing.
TEST_F(TarnBinary, StatusIsWhoamiUnderAnotherName) {
  const std::vector<std::vector<std::string>> argLists = {{}, {"-h"}, {"--bogus"}};
  for (const auto& args : argLists) {
    std::vector<std::string> asWhoami = {"whoami"};
    std::vector<std::string> asStatus = {"status"};
    asWhoami.insert(asWhoami.end(), args.begin(), args.end());
    asStatus.insert(asStatus.end(), args.begin(), args.end());
    ProcessResult w = run(asWhoami);
    ProcessResult s = run(asStatus);
    SCOPED_TRACE(args.empty() ? "no flags" : args[0]);
    EXPECT_EQ(s.out, w.out);
    EXPECT_EQ(s.err, w.err);
    EXPECT_EQ(s.exitStatus, w.exitStatus);
    EXPECT_FALSE(w.err.empty()) << "whoami without a key must complain";
  }
}

TEST_F(TarnBinary, ClosedOutputDoesNotKill) {
  // The pipe's reader is gone before tarn writes: the write fails and is ignored, and the
  // process still ends with its own status instead of dying of a signal.
  const std::string script = std::string("( sleep 0.2; exec '") + TARN_BINARY +
                             "' help ) | true; echo status=${PIPESTATUS[0]}";
  // PIPESTATUS exists in bash but not in plain sh. The short sleep lets true exit first, and exec
  // puts tarn in the subshell's place, so the status printed is tarn's own. Death by SIGPIPE would
  // show as 141, which is 128 + 13.
  ProcessResult r = runProcess("/bin/bash", {"-c", script});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "status=0\n");
}

} // namespace
