#include "config/config.h"

#include <map>
#include <optional>

#include <pwd.h>

#include "home_fixture.h"

namespace {

using tarn::config::Config;
using tarn::config::Load;

class LoadTest : public tarn::config::testing::HomeFixture {};

struct LoadCase {
  const char* name;
  std::optional<std::string> file; // no file when empty
  std::map<std::string, std::string> env;
  Config want;
};

const Config kDefaults{"http://localhost", "", ""};

TEST_F(LoadTest, FileAndEnvironmentTable) {
  const LoadCase cases[] = {
      {"nothing at all", std::nullopt, {}, kDefaults},
      {"all three from file",
       R"({"serverUrl":"https://relay.test/base","apiKey":"k1","grpcAddress":"g:1"})",
       {},
       {"https://relay.test/base", "k1", "g:1"}},
      {"only the key keeps the default url",
       R"({"apiKey":"k"})",
       {},
       {"http://localhost", "k", ""}},
      {"trailing slashes stripped",
       R"({"serverUrl":"https://10.0.0.5///"})",
       {},
       {"https://10.0.0.5", "", ""}},
      {"single slash falls back", R"({"serverUrl":"/"})", {}, kDefaults},
      {"empty url falls back", R"({"serverUrl":""})", {}, kDefaults},
      {"number url ignored, key kept",
       R"({"serverUrl":42,"apiKey":"k"})",
       {},
       {"http://localhost", "k", ""}},
      {"null, bool, object and array ignored",
       R"({"serverUrl":null,"apiKey":true,"grpcAddress":{"a":"b"},"x":[1,{"apiKey":"no"}]})",
       {},
       kDefaults},
      {"nested member of the same name ignored", R"({"outer":{"apiKey":"inner"}})", {}, kDefaults},
      {"not json", "serverUrl=https://x", {}, kDefaults},
      {"empty file", "", {}, kDefaults},
      // Some editors save UTF-8 with one; the file is still the user's settings.
      {"byte-order mark", "\xEF\xBB\xBF{\"apiKey\":\"k\"}", {}, {"http://localhost", "k", ""}},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"apiKey\":\"k\"}", {}, kDefaults},
      {"truncated", R"({"apiKey":"k")", {}, kDefaults},
      {"text after the object", R"({"apiKey":"k"} {})", {}, kDefaults},
      {"white space around the object",
       " \n{\"apiKey\":\"k\"}\n\t",
       {},
       {"http://localhost", "k", ""}},
      {"top-level array", R"([{"apiKey":"k"}])", {}, kDefaults},
      {"top-level string", R"("apiKey")", {}, kDefaults},
      {"keys in capitals",
       R"({"SERVERURL":"https://u","APIKEY":"k","GRPCADDRESS":"g:2"})",
       {},
       {"https://u", "k", "g:2"}},
      {"keys in mixed case",
       R"({"ServerUrl":"https://u","ApiKey":"k"})",
       {},
       {"https://u", "k", ""}},
      {"case partners outside ASCII",
       "{\"\xC5\xBF"
       "erverUrl\":\"https://s\",\"api\xE2\x84\xAA"
       "ey\":\"k\"}",
       {},
       {"https://s", "k", ""}},
      {"near-miss keys ignored",
       R"({"server_url":"https://u","apikey ":"k","api":"x"})",
       {},
       kDefaults},
      {"later member wins",
       R"({"apiKey":"a","APIKEY":"b","apiKey":"c"})",
       {},
       {"http://localhost", "c", ""}},
      {"later non-string leaves the earlier value",
       R"({"apiKey":"a","apiKey":5,"APIKEY":null})",
       {},
       {"http://localhost", "a", ""}},
      {"file values are not trimmed",
       R"({"apiKey":"  k  "})",
       {},
       {"http://localhost", "  k  ", ""}},
      {"escapes decoded",
       R"({"apiKey":"a\u0026b\u003c\"\\"})",
       {},
       {"http://localhost", "a&b<\"\\", ""}},
      {"invalid UTF-8 repaired",
       "{\"apiKey\":\"k\xFFz\"}",
       {},
       {"http://localhost", "k\xEF\xBF\xBDz", ""}},
      {"environment overrides the file",
       R"({"serverUrl":"https://file","apiKey":"fk"})",
       {{"TARN_SERVER_URL", "https://env"}, {"TARN_API_KEY", "ek"}, {"TARN_GRPC_ADDRESS", "e:1"}},
       {"https://env", "ek", "e:1"}},
      {"blank environment keeps the file",
       R"({"apiKey":"fk","grpcAddress":"f:1"})",
       {{"TARN_API_KEY", "   "}, {"TARN_GRPC_ADDRESS", ""}, {"TARN_SERVER_URL", "\t\n"}},
       {"http://localhost", "fk", "f:1"}},
      {"environment trimmed then stripped",
       std::nullopt,
       {{"TARN_SERVER_URL", " https://10.0.0.5/ "}},
       {"https://10.0.0.5", "", ""}},
      {"environment trimmed of Unicode space",
       std::nullopt,
       {{"TARN_API_KEY", "\xE3\x80\x80\xC2\xA0key\xE2\x80\xA8\xC2\x85"}},
       {"http://localhost", "key", ""}},
      {"environment of slashes falls back",
       R"({"serverUrl":"https://file"})",
       {{"TARN_SERVER_URL", "///"}},
       kDefaults},
      {"environment over a malformed file",
       "{oops",
       {{"TARN_API_KEY", "ek"}},
       {"http://localhost", "ek", ""}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    std::filesystem::remove(configPath(), ec);
    if (c.file)
      writeConfigFile(*c.file);
    for (const char* v : {"TARN_SERVER_URL", "TARN_API_KEY", "TARN_GRPC_ADDRESS"})
      ::unsetenv(v);
    for (const auto& [k, v] : c.env)
      ::setenv(k.c_str(), v.c_str(), 1);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const Config got = Load();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_EQ(got.ServerURL, c.want.ServerURL) << c.name;
    EXPECT_EQ(got.APIKey, c.want.APIKey) << c.name;
    EXPECT_EQ(got.GRPCAddress, c.want.GRPCAddress) << c.name;
  }
}

TEST_F(LoadTest, UnreadablePathsKeepDefaults) {
  // The settings path is a directory.
  std::filesystem::create_directories(configPath());
  EXPECT_EQ(Load(), kDefaults);
  std::filesystem::remove(configPath());

  // A FIFO in its place must not block.
  std::filesystem::create_directories(configPath().parent_path());
  ASSERT_EQ(::mkfifo(configPath().c_str(), 0600), 0);
  EXPECT_EQ(Load(), kDefaults);
  std::filesystem::remove(configPath());

  // An oversized file is not read.
  writeConfigFile(R"({"apiKey":"k",")" + std::string(2 << 20, 'x') + R"(":""})");
  EXPECT_EQ(Load(), kDefaults);
}

TEST_F(LoadTest, FileNotUsedAsWrittenIsReported) {
  using tarn::config::LoadProblem;
  const std::string path = configPath().string();
  const std::string notObject =
      "configuration file " + path + " does not hold one JSON object; it was not used";
  const LoadProblem none{};
  struct Row {
    const char* name;
    std::string file;
    std::map<std::string, std::string> env;
    Config want;
    LoadProblem problem;
  } rows[] = {
      {"a usable file", R"({"apiKey":"k"})", {}, {"http://localhost", "k", ""}, none},
      {"a usable file after a byte-order mark",
       "\xEF\xBB\xBF"
       R"({"apiKey":"k"})",
       {},
       {"http://localhost", "k", ""},
       none},
      // Left unsaid, the user would be told "Not logged in" with the key in the file.
      {"a malformed file", "{oops", {}, kDefaults, {notObject, true, true, true}},
      {"an empty file", "", {}, kDefaults, {notObject, true, true, true}},
      {"not an object", R"(["apiKey","k"])", {}, kDefaults, {notObject, true, true, true}},
      {"the environment gives what the file lost",
       "{oops",
       {{"TARN_API_KEY", "e"}, {"TARN_SERVER_URL", "http://s"}},
       {"http://s", "e", ""},
       {notObject, false, false, true}},
      // Cut at the NUL, the URL would name another server and the key another key.
      {"NUL in the server URL",
       R"({"serverUrl":"https://relay.test\u0000.evil","apiKey":"k"})",
       {},
       {"http://localhost", "k", ""},
       {"configuration file " + path + ": serverUrl holds a NUL character; the value was not used",
        true, false, false}},
      {"NUL in the key and the address",
       R"({"apiKey":"\u0000k","grpcAddress":"g:1\u0000"})",
       {},
       kDefaults,
       {"configuration file " + path +
            ": apiKey, grpcAddress holds a NUL character; the value was not used",
        false, true, true}},
      {"too large to be read",
       R"({"apiKey":"k","x":")" + std::string(1 << 20, 'x') + R"("})",
       {},
       kDefaults,
       {"configuration file " + path + " is too large (" + std::to_string((1 << 20) + 21) +
            " bytes, at most 1048576); it was not read",
        true, true, true}},
  };
  for (const auto& r : rows) {
    writeConfigFile(r.file);
    for (const auto& [k, v] : r.env)
      ::setenv(k.c_str(), v.c_str(), 1);
    LoadProblem problem{"stale", true, true, true};
    testing::internal::CaptureStderr();
    EXPECT_EQ(Load(&problem), r.want) << r.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << r.name;
    EXPECT_EQ(problem.text, r.problem.text) << r.name;
    EXPECT_EQ(problem.serverURL, r.problem.serverURL) << r.name;
    EXPECT_EQ(problem.apiKey, r.problem.apiKey) << r.name;
    EXPECT_EQ(problem.grpcAddress, r.problem.grpcAddress) << r.name;
    EXPECT_EQ(Load(), r.want) << r.name;
    for (const auto& [k, v] : r.env)
      ::unsetenv(k.c_str());
  }
  // No file is no problem.
  std::filesystem::remove(configPath());
  LoadProblem problem{"stale", true, true, true};
  EXPECT_EQ(Load(&problem), kDefaults);
  EXPECT_EQ(problem.text, "");
  EXPECT_FALSE(problem.apiKey);
}

TEST_F(LoadTest, DeeplyNestedUnknownMemberStillLoads) {
  std::string deep = std::string(100, '[') + std::string(100, ']');
  writeConfigFile(R"({"x":)" + deep + R"(,"apiKey":"k"})");
  EXPECT_EQ(Load().APIKey, "k");
}

TEST_F(LoadTest, DefaultPathFollowsHome) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/ana", "/home/ana/.tarn/config.json"},
      {"/home/ana/", "/home/ana/.tarn/config.json"},
      {"/", "/.tarn/config.json"},
  };
  for (const auto& [home, want] : cases) {
    ::setenv("HOME", home, 1);
    EXPECT_EQ(tarn::config::DefaultPath(), want) << home;
  }
}

// The working directory may be a repository: without HOME the file still lives in the
// account's home, as the password database names it, and a file in the working directory
// is never read.
TEST_F(LoadTest, WithoutHomeUsesThePasswordDatabase) {
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw && pw->pw_dir && *pw->pw_dir) << "this account has no home directory";
  const std::string want =
      (std::filesystem::path(pw->pw_dir) / ".tarn" / "config.json").lexically_normal().string();
  std::ofstream(root_ / ".tarn-config.json") << R"({"apiKey":"cwd"})";
  for (bool empty : {false, true}) {
    if (empty)
      ::setenv("HOME", "", 1);
    else
      ::unsetenv("HOME");
    EXPECT_EQ(tarn::config::DefaultPath(), want) << empty;
    EXPECT_NE(Load().APIKey, "cwd") << empty;
  }
}

} // namespace

namespace {

TEST_F(LoadTest, ReconnectFromTheFileAndTheEnvironment) {
  const std::string path = configPath().string();
  const std::string refused =
      "configuration file " + path + ": reconnect must be true or false; the value was not used";
  struct Row {
    const char* name;
    std::string file;
    const char* env; // TARN_RECONNECT, or null for unset
    std::optional<bool> want;
    std::string problem;
  } rows[] = {
      {"absent", R"({"apiKey":"k"})", nullptr, std::nullopt, ""},
      {"true", R"({"reconnect":true})", nullptr, true, ""},
      {"false", R"({"reconnect":false})", nullptr, false, ""},
      {"any letter case of the key", R"({"RECONNECT":true})", nullptr, true, ""},
      {"null is absent", R"({"reconnect":null})", nullptr, std::nullopt, ""},
      {"the later member wins", R"({"reconnect":"yes","reconnect":true})", nullptr, true, ""},
      {"a text is refused", R"({"reconnect":"true"})", nullptr, std::nullopt, refused},
      {"a number is refused", R"({"reconnect":1})", nullptr, std::nullopt, refused},
      {"an object is refused", R"({"reconnect":{"on":true}})", nullptr, std::nullopt, refused},
      {"beside a NUL", R"({"apiKey":"\u0000","reconnect":2})", nullptr, std::nullopt,
       "configuration file " + path +
           ": apiKey holds a NUL character; the value was not used; reconnect must be true or "
           "false; the value was not used"},
      {"the environment turns it on", "{}", "1", true, ""},
      {"the environment over the file", R"({"reconnect":true})", " Off ", false, ""},
      {"yes", "{}", "YES", true, ""},
      {"a blank variable changes nothing", R"({"reconnect":true})", "  ", true, ""},
      {"a word that is neither is not used", R"({"reconnect":false})", "maybe", false, ""},
  };
  for (const auto& r : rows) {
    writeConfigFile(r.file);
    if (r.env)
      ::setenv("TARN_RECONNECT", r.env, 1);
    else
      ::unsetenv("TARN_RECONNECT");
    tarn::config::LoadProblem problem;
    const Config got = Load(&problem);
    EXPECT_EQ(got.Reconnect, r.want) << r.name;
    EXPECT_EQ(problem.text, r.problem) << r.name;
    // A refused "reconnect" costs none of the values a command needs; the NUL the key.
    EXPECT_FALSE(problem.serverURL || problem.grpcAddress) << r.name;
    EXPECT_EQ(problem.apiKey, r.problem.find("NUL") != std::string::npos) << r.name;
  }
  ::unsetenv("TARN_RECONNECT");
}

} // namespace
