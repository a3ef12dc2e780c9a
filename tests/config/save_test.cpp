#include "config/config.h"

#include <algorithm>
#include <csignal>

#include <fcntl.h>
#include <sys/file.h>

#include <sys/resource.h>

#include "home_fixture.h"

namespace {

using tarn::config::Config;
using tarn::config::Load;
using tarn::config::Save;

class SaveTest : public tarn::config::testing::HomeFixture {
protected:
  /// Names in the settings directory other than config.json (temporary files left behind).
  std::vector<std::string> strayFiles() const {
    std::vector<std::string> out;
    // The iterator throws if the settings directory is missing, so call this only once that
    // directory exists. Entries of every kind count, links included, and their order is
    // unspecified, so a caller comparing several names has to sort them.
    for (const auto& e : std::filesystem::directory_iterator(configPath().parent_path()))
      if (e.path().filename() != "config.json")
        out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(SaveTest, WritesTheExactLayout) {
  struct Case {
    const char* name;
    Config in;
    std::string file;
  };
  const Case cases[] = {
      {"two members without a gRPC address",
       {"https://relay.test", "key&<>", ""},
       "{\n  \"serverUrl\": \"https://relay.test\",\n  \"apiKey\": "
       "\"key\\u0026\\u003c\\u003e\"\n}"},
      {"three members",
       {"http://localhost", "k", "relay.test:443"},
       "{\n  \"serverUrl\": \"http://localhost\",\n  \"apiKey\": \"k\",\n"
       "  \"grpcAddress\": \"relay.test:443\"\n}"},
      {"url trimmed and stripped, others as given",
       {" \thttps://10.0.0.5/// \n", " k ", " g:1 "},
       "{\n  \"serverUrl\": \"https://10.0.0.5\",\n  \"apiKey\": \" k \",\n"
       "  \"grpcAddress\": \" g:1 \"\n}"},
      {"escapes",
       {"u", "\"\\\n\x01\xE2\x80\xA8\xFF", ""},
       "{\n  \"serverUrl\": \"u\",\n  \"apiKey\": \"\\\"\\\\\\n\\u0001\\u2028\\ufffd\"\n}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Save(c.in).ok()) << c.name;
    EXPECT_EQ(readFile(configPath()), c.file) << c.name;
  }
}

TEST_F(SaveTest, RoundTripsThroughLoad) {
  // The key holds characters that Save writes as escapes, so equality shows that Load undoes them.
  // The URL has no trailing slash or outer space, because Save strips those and the comparison
  // would then fail.
  const Config cfg{"https://relay.test/prefix", "sk_live_a&b<c>d\"e\\f", "grpc.relay.test:8443"};
  ASSERT_TRUE(Save(cfg).ok());
  EXPECT_EQ(Load(), cfg);
}

TEST_F(SaveTest, ReplacesTheWholeFile) {
  writeConfigFile(R"({"serverUrl":"https://old","apiKey":"old","grpcAddress":"old:1","x":1})");
  ASSERT_TRUE(Save({"https://new", "new", ""}).ok());
  // Neither the old grpcAddress nor the unknown member x survives: the new content comes from the
  // given Config alone and is not merged with the file.
  EXPECT_EQ(readFile(configPath()),
            "{\n  \"serverUrl\": \"https://new\",\n  \"apiKey\": \"new\"\n}");
  EXPECT_EQ(Load(), (Config{"https://new", "new", ""}));
}

TEST_F(SaveTest, NewFileAndDirectoriesArePrivate) {
  // HOME itself is missing too: every missing parent is created.
  const auto home = root_ / "a" / "b";
  ::setenv("HOME", home.c_str(), 1);
  ASSERT_TRUE(Save({"u", "k", ""}).ok());
  EXPECT_EQ(modeOf(home / ".tarn" / "config.json"), 0600u);
  EXPECT_EQ(modeOf(home / ".tarn"), 0700u);
  // The parents created on the way get 0700 as well, not just the settings directory.
  EXPECT_EQ(modeOf(home), 0700u);
  EXPECT_EQ(modeOf(root_ / "a"), 0700u);
}

TEST_F(SaveTest, ExistingFileAndDirectoryAreTightened) {
  // The file holds the key: private afterwards whatever it was before, and whatever the mask.
  writeConfigFile("{}");
  std::filesystem::permissions(configPath(), static_cast<std::filesystem::perms>(0644));
  std::filesystem::permissions(configPath().parent_path(),
                               static_cast<std::filesystem::perms>(0755));
  ::umask(0277);
  ASSERT_TRUE(Save({"u", "k", ""}).ok());
  // Under the mask 0277 a file created with mode 0600 would end up as 0400, so finding 0600 means
  // the mode does not depend on the mask.
  EXPECT_EQ(modeOf(configPath()), 0600u);
  EXPECT_EQ(modeOf(configPath().parent_path()), 0700u);
  EXPECT_EQ(Load().APIKey, "k");
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(SaveTest, LinkedFileIsUpdatedThroughTheLink) {
  const auto real = root_ / "dotfiles" / "tarn.json";
  std::filesystem::create_directories(real.parent_path());
  std::ofstream(real) << "{}";
  std::filesystem::permissions(real, static_cast<std::filesystem::perms>(0644));
  std::filesystem::permissions(real.parent_path(), static_cast<std::filesystem::perms>(0755));
  std::filesystem::create_directories(configPath().parent_path());
  std::filesystem::create_symlink(real, configPath());
  ASSERT_TRUE(Save({"u", "linked", ""}).ok());
  // Renaming a new file onto the link's own path would turn it into a regular file. A link that is
  // still there, with the new key read through it, shows that the target was replaced instead.
  EXPECT_TRUE(std::filesystem::is_symlink(configPath()));
  EXPECT_EQ(std::filesystem::read_symlink(configPath()), real);
  EXPECT_EQ(Load().APIKey, "linked");
  EXPECT_EQ(modeOf(real), 0600u) << "the target holds the key";
  EXPECT_EQ(modeOf(real.parent_path()), 0755u) << "the target's directory is not ours";
}

TEST_F(SaveTest, StaleTemporaryFilesOfOursAreRemoved) {
  // What kills during earlier saves left: whole copies of the key under temporary names.
  writeConfigFile("{}");
  const auto dir = configPath().parent_path();
  for (const char* name : {".config.json.tmp-a1B2c3", ".config.json.tmp-zzzzzz"})
    std::ofstream(dir / name) << R"({"apiKey": "old secret"})";
  // Not ours to remove: another file's temporaries, a link, and a save still in progress
  // (it holds the lock on its file until the rename).
  std::ofstream(dir / ".other.json.tmp-abcdef") << "x";
  // The link points to a path this test does not create, and its name has the same prefix as the
  // stale files, so a match on the name alone would remove it.
  std::filesystem::create_symlink(root_ / "elsewhere", dir / ".config.json.tmp-link00");
  std::ofstream(dir / ".config.json.tmp-busy00") << "x";
  const int busy = ::open((dir / ".config.json.tmp-busy00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  // A flock lock belongs to the open file description, so it also conflicts with a separate open
  // of the same file inside this process. It has to be held until Save returns.
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);

  ASSERT_TRUE(Save({"u", "k", ""}).ok());
  ::close(busy);
  std::vector<std::string> left = strayFiles();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".config.json.tmp-busy00", ".config.json.tmp-link00",
                                            ".other.json.tmp-abcdef"}));
  EXPECT_EQ(Load().APIKey, "k");
}

// The failures below work even as root, where permission bits do not stop a write.

TEST_F(SaveTest, DirectoryInTheWayOfTheFileFails) {
  // A file cannot be renamed over a directory, so Save fails at its last step, with the temporary
  // file already written. The empty strayFiles below shows that it was removed again.
  std::filesystem::create_directories(configPath());
  const auto status = Save({"u", "k", ""});
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().text.find("rename"), std::string::npos) << status.error().text;
  EXPECT_NE(status.error().text.find(configPath().string()), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(configPath()));
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(SaveTest, FileInTheWayOfTheDirectoryFails) {
  std::ofstream(home_ / ".tarn") << "not a directory";
  const auto status = Save({"u", "k", ""});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text, "mkdir " + (home_ / ".tarn").string() + ": not a directory");
  EXPECT_EQ(readFile(home_ / ".tarn"), "not a directory");
}

TEST_F(SaveTest, FailedWriteKeepsTheOldFile) {
  const std::string old = "{\n  \"serverUrl\": \"https://old\",\n  \"apiKey\": \"old\"\n}";
  writeConfigFile(old);

  // A file size limit below the new content makes the write fail part-way.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which kills the process by default. When it is ignored,
  // the write returns an error that Save can report.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Just the soft limit is lowered, so it can be raised again without privileges. The limit and
  // handler are restored before the first ASSERT, which could otherwise leave the test with both
  // still in force.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto status = Save({"https://new", std::string(100, 'k'), ""});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(status.ok());
  // The message names the settings file, not the temporary file that was being written.
  EXPECT_EQ(status.error().text, "write " + configPath().string() + ": file too large");
  EXPECT_EQ(readFile(configPath()), old);
  EXPECT_TRUE(strayFiles().empty());
}

} // namespace

namespace {

TEST_F(SaveTest, ReconnectIsWrittenOnlyWhenSet) {
  Config cfg{"https://relay.test", "k", ""};
  cfg.Reconnect = true;
  ASSERT_TRUE(Save(cfg).ok());
  EXPECT_EQ(readFile(configPath()),
            "{\n  \"serverUrl\": \"https://relay.test\",\n  \"apiKey\": \"k\",\n"
            "  \"reconnect\": true\n}");
  EXPECT_EQ(Load(), cfg);
  cfg.Reconnect.reset();
  ASSERT_TRUE(Save(cfg).ok());
  EXPECT_EQ(readFile(configPath()),
            "{\n  \"serverUrl\": \"https://relay.test\",\n  \"apiKey\": \"k\"\n}");
}

} // namespace
