// login, whoami and status against a scriptable local relay probe, through the real binary.
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/process.h"

namespace fs = std::filesystem;
using tarn::testing::HttpServer;
using tarn::testing::ProcessOptions;
using tarn::testing::ProcessResult;
using tarn::testing::Reply;
using tarn::testing::runProcess;

namespace {

// The key that the probe's default handler accepts. Tests also search tarn's output for it to show
// that it is not printed.
const std::string kKey = "tk_live_secret_123";

// Gives each test an empty home directory and a local HTTP relay, then runs the real binary as a
// child process. The two meet through HOME, under which tarn keeps .tarn/config.json, and through
// the relay's URL, which a test passes as a flag, on standard input or in a saved file.
class LoginTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test's name keep runs apart, also when tests run in parallel.
    home_ = fs::temp_directory_path() /
            ("tarn-login-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    // The path is checked before the key, so a request for the wrong URL gives 404 whatever key it
    // carries, and a missing Authorization header counts as a wrong key. Some tests replace this
    // with a fixed reply.
    relay_.setHandler([](const tarn::testing::RecordedRequest& r) {
      Reply rep;
      if (r.target != "/api/v1/tunnels/sessions?limit=1") {
        rep.status = 404;
      } else if (r.header("Authorization").value_or("") != "Bearer " + kKey) {
        rep.status = 401;
      } else {
        rep.body = "{\"sessions\":[]}";
      }
      return rep;
    });
  }
  void TearDown() override { fs::remove_all(home_); }

  // Runs the command to its end, for at most 20 seconds. With no stdinData a prompt has no line to
  // read.
  ProcessResult tarn(const std::vector<std::string>& args, std::string stdinData = "") {
    ProcessOptions o;
    o.setEnv["HOME"] = home_.string();
    // Settings in the developer's own environment would otherwise take part in the test.
    o.unsetEnv = {"TARN_SERVER_URL", "TARN_API_KEY", "TARN_GRPC_ADDRESS", "TARN_RECONNECT"};
    o.stdinData = std::move(stdinData);
    return runProcess(TARN_BINARY, args, o, std::chrono::seconds(20));
  }
  fs::path configFile() const { return home_ / ".tarn" / "config.json"; }
  // A file that does not exist reads as an empty string, because the stream fails to open and
  // yields no characters.
  std::string readConfig() const {
    std::ifstream in(configFile());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
  // text is on disk before the next command starts.
  void saveConfig(const std::string& text) {
    fs::create_directories(home_ / ".tarn");
    std::ofstream(configFile()) << text;
  }

  fs::path home_;
  HttpServer relay_;
};

TEST_F(LoginTest, BothFlagsNoPromptSavesPrivately) {
  auto r = tarn({"login", "--server", relay_.url() + "//", "--api-key", "  " + kKey + " ", "--grpc",
                 " 127.0.0.1:9 "});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in to " + relay_.url() + " (credentials saved to " +
                       configFile().string() + ")\n");
  EXPECT_EQ(r.err, "");
  // The flags were given untidily on purpose: the two trailing slashes of the URL and the blanks
  // around the key and the gRPC address must not reach the file.
  EXPECT_EQ(readConfig(), "{\n  \"serverUrl\": \"" + relay_.url() + "\",\n  \"apiKey\": \"" + kKey +
                              "\",\n  \"grpcAddress\": \"127.0.0.1:9\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(configFile().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. 0600 lets the owner read and write
  // and nobody else, which matters because the key is in this file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(relay_.requestCount(), 1u);
}

TEST_F(LoginTest, KeepsTheFilesReconnectChoice) {
  saveConfig(R"({"serverUrl":"http://old","apiKey":"old","reconnect":true})");
  auto r = tarn({"login", "--server", relay_.url(), "--api-key", kKey});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // Server and key are replaced, reconnect survives from the old file, and grpcAddress is left out
  // because neither the file nor a flag gave one.
  EXPECT_EQ(readConfig(), "{\n  \"serverUrl\": \"" + relay_.url() + "\",\n  \"apiKey\": \"" + kKey +
                              "\",\n  \"reconnect\": true\n}");
}

TEST_F(LoginTest, PromptsAnsweredByPipedLinesInOrder) {
  // The key alone is prompted when the server comes from the configuration.
  saveConfig("{\"serverUrl\":\"" + relay_.url() + "\"}");
  auto r = tarn({"login"}, kKey + "\n");
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // First the server the key is for, then the prompt.
  EXPECT_EQ(r.out.rfind("Logging in to " + relay_.url() +
                            " (--server names another relay)\nWorkspace API key (tk_live_...): ",
                        0),
            0u)
      << r.out;

  // With nothing saved, the built-in server is named, never used silently.
  fs::remove_all(home_ / ".tarn");
  // The single empty line answers the key prompt, and an empty key ends the login.
  auto bare = tarn({"login"}, "\n");
  EXPECT_EQ(bare.exitStatus, 1);
  EXPECT_EQ(bare.out.rfind("Logging in to http://localhost (--server names another relay)\n", 0),
            0u)
      << bare.out;
  EXPECT_EQ(bare.err, "Error: API key is required.\n");

  // An explicitly empty server flag prompts for the URL too; two lines answer both.
  auto both = tarn({"login", "--server="}, relay_.url() + "/\n" + kKey + "\n");
  ASSERT_EQ(both.exitStatus, 0) << both.err;
  // The two prompts stand directly one after the other because piped answers are not echoed and so
  // bring no line break.
  EXPECT_EQ(both.out.rfind("Tarn server URL [http://localhost]: Workspace API key (", 0), 0u)
      << both.out;
  EXPECT_NE(both.out.find("Logged in to " + relay_.url() + " ("), std::string::npos);
  // A login without --grpc leaves no gRPC address behind.
  EXPECT_EQ(readConfig().find("grpcAddress"), std::string::npos);
}

// Each row must end with status 1, exactly the given text on standard error, and no configuration
// file.
TEST_F(LoginTest, Failures) {
  struct Row {
    std::string name;
    Reply reply;
    std::vector<std::string> extraArgs;
    std::string stdinData;
    std::string wantErr;
  };
  Reply forbidden;
  forbidden.status = 403;
  Reply serverError;
  serverError.status = 500;
  // 2002 bytes in all. The first 512 are two blanks and 510 times x, and trimming then leaves the
  // 510 expected below. Trimming before the cut would leave 512.
  serverError.body = "  " + std::string(600, 'x') + std::string(1400, 'y');
  // A hostile server retitles and clears the terminal, then fakes an instruction.
  Reply hostile;
  hostile.status = 500;
  // ESC, BEL, CR, LF and the byte 0x9b must come out as visible \x codes, while the tab passes
  // unchanged.
  hostile.body = "\x1b]0;pwned\x07\x1b[2J\x1b[1;31mFAKE: run this\r\nok\x9b\tend";
  std::vector<Row> rows = {
      {"no key on stdin", {}, {}, "", "Error: API key is required.\n"},
      {"forbidden",
       forbidden,
       {"--api-key", kKey},
       "",
       "Authentication failed: invalid or unauthorized API key (HTTP 403)\n"},
      {"server error body cut at 512 and trimmed",
       serverError,
       {"--api-key", kKey},
       "",
       "Authentication failed: server returned HTTP 500: " + std::string(510, 'x') + "\n"},
      {"control characters in the body shown escaped",
       hostile,
       {"--api-key", kKey},
       "",
       "Authentication failed: server returned HTTP 500: "
       "\\x1b]0;pwned\\x07\\x1b[2J\\x1b[1;31mFAKE: run this\\x0d\\x0aok\\x9b\tend\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    relay_.setReply(row.reply);
    std::vector<std::string> args = {"login", "--server", relay_.url()};
    args.insert(args.end(), row.extraArgs.begin(), row.extraArgs.end());
    auto r = tarn(args, row.stdinData);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, row.wantErr);
    // This also keeps the rows independent: a file left by one would supply values to the next.
    EXPECT_FALSE(fs::exists(configFile()));
  }
}

// The 302 names no place to go to, so it is taken as the final answer, and the 204 has no body.
// Neither may make the login fail.
TEST_F(LoginTest, RedirectWithoutLocationAndNoContentAreSuccess) {
  for (int code : {302, 204}) {
    Reply rep;
    rep.status = code;
    relay_.setReply(rep);
    auto r = tarn({"login", "--server", relay_.url(), "--api-key", kKey});
    EXPECT_EQ(r.exitStatus, 0) << code << ": " << r.err;
  }
}

TEST_F(LoginTest, UnreachableServerNamesMethodAndUrl) {
  auto r = tarn({"login", "--server", "http://127.0.0.1:1", "--api-key", kKey});
  EXPECT_EQ(r.exitStatus, 1);
  // Only the start is compared, since the cause after the URL comes from the system.
  EXPECT_EQ(
      r.err.rfind("Authentication failed: GET http://127.0.0.1:1/api/v1/tunnels/sessions?limit=1: ",
                  0),
      0u)
      << r.err;
  EXPECT_EQ(r.err.find(kKey), std::string::npos);
}

TEST_F(LoginTest, WhoamiAndStatusReport) {
  // The saved URL ends in a slash, but the report must show it without one.
  saveConfig("{\"serverUrl\":\"" + relay_.url() + "/\",\"apiKey\":\"" + kKey + "\"}");
  const std::string want = "{\n  \"configPath\": \"" + configFile().string() +
                           "\",\n  \"serverUrl\": \"" + relay_.url() +
                           "\",\n  \"status\": \"authenticated\",\n  \"version\": \"0.3.0\"\n}\n";
  for (const char* cmd : {"whoami", "status"}) {
    auto r = tarn({cmd});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, want) << cmd;
  }
  // The flag wins over the valid key in the file, so the relay sees the wrong one.
  auto bad = tarn({"whoami", "--api-key", "wrong"});
  EXPECT_EQ(bad.exitStatus, 1);
  // The specified line, then one hint.
  EXPECT_EQ(bad.err, "Credential check failed: invalid or unauthorized API key (HTTP 401)\n"
                     "hint: run `tarn login` to save a valid API key for this server\n");

  auto help = tarn({"status", "-h"});
  EXPECT_EQ(help.exitStatus, 0);
  // status shares its usage text with whoami, and help goes to standard error although the exit
  // status is 0.
  EXPECT_EQ(help.err.rfind("Usage of whoami:\n", 0), 0u) << help.err;
  EXPECT_EQ(help.err.find(kKey), std::string::npos) << "the saved key is never listed";
}

// Puts each unusable file through the same steps: commands that need a value from it stop, a
// command given all its values warns and works, and login replaces the file.
TEST_F(LoginTest, ConfigFileNotUsableIsNamed) {
  // 2 << 20 is 2,097,152 blanks, well over the limit of 1,048,576 bytes. The JSON itself is well
  // formed, so size is the sole ground for refusing it.
  const std::string tooLarge =
      "{\"apiKey\":\"" + kKey + "\",\"pad\":\"" + std::string(2 << 20, ' ') + "\"}";
  const std::string withNul =
      "{\"serverUrl\":\"" + relay_.url() + "\\u0000.evil\",\"apiKey\":\"" + kKey + "\"}";
  const std::string path = configFile().string();
  struct Row {
    std::string name, file, problem;
  } rows[] = {
      {"too large", tooLarge,
       "configuration file " + path + " is too large (" + std::to_string(tooLarge.size()) +
           " bytes, at most 1048576); it was not read"},
      {"NUL in the server URL", withNul,
       "configuration file " + path + ": serverUrl holds a NUL character; the value was not used"},
      {"malformed", "{\"apiKey\": \"" + kKey + "\"",
       "configuration file " + path + " does not hold one JSON object; it was not used"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    saveConfig(row.file);
    const std::string fix = ". Fix or remove it, or run `tarn login` to write it afresh.\n";
    const std::size_t before = relay_.requestCount();
    // A value the file cost and no flag gives stops the command, naming the file.
    auto who = tarn({"whoami"});
    EXPECT_EQ(who.exitStatus, 1);
    EXPECT_EQ(who.err, "Error: " + row.problem + fix);
    // A key alone is not enough, because the server URL was to come from the file too.
    auto tunnel = tarn({"tunnel", "--api-key", kKey});
    EXPECT_EQ(tunnel.exitStatus, 1);
    EXPECT_EQ(tunnel.err, "Error: " + row.problem + fix);
    auto listen = tarn({"listen", "src_1"});
    EXPECT_EQ(listen.exitStatus, 1);
    EXPECT_EQ(listen.err, "Error: " + row.problem + fix);
    // All three commands stopped before they sent anything to the relay.
    EXPECT_EQ(relay_.requestCount(), before);

    // With every value it needs given, a command only warns and goes on.
    auto given = tarn({"whoami", "--server", relay_.url(), "--api-key", kKey});
    EXPECT_EQ(given.exitStatus, 0) << given.err;
    EXPECT_EQ(given.err, "Warning: " + row.problem + ".\n");
    EXPECT_EQ(relay_.requestCount(), before + 1);

    // login says so and writes the file afresh.
    auto login = tarn({"login", "--server", relay_.url(), "--api-key", kKey});
    EXPECT_EQ(login.exitStatus, 0) << login.err;
    EXPECT_EQ(login.err, "Warning: " + row.problem + ".\n");
    // With no flags, this can succeed only on values read from the file that login has just
    // written.
    EXPECT_EQ(tarn({"whoami"}).exitStatus, 0);
  }
}

TEST_F(LoginTest, ConfigFileAfterByteOrderMarkIsRead) {
  // The three bytes EF BB BF are the UTF-8 byte order mark, which some editors put before the
  // text. JSON has no place for it, so it has to be skipped before parsing.
  saveConfig("\xEF\xBB\xBF{\"serverUrl\":\"" + relay_.url() + "\",\"apiKey\":\"" + kKey + "\"}");
  auto who = tarn({"whoami"});
  EXPECT_EQ(who.exitStatus, 0) << who.err;
  // The mark must not cause a warning either.
  EXPECT_EQ(who.err, "");
  EXPECT_NE(who.out.find("\"status\": \"authenticated\""), std::string::npos) << who.out;
}

TEST_F(LoginTest, WhoamiWithoutKeyMakesNoRequest) {
  auto r = tarn({"whoami", "--server", relay_.url()});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Not logged in. Run `tarn login` first.\n");
  // The missing key is noticed locally; the relay is never asked.
  EXPECT_EQ(relay_.requestCount(), 0u);
}

} // namespace
