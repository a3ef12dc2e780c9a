#pragma once
// Runs each test with HOME pointing at a fresh temporary directory, the TARN_* variables
// unset and the working directory inside the temporary directory; all restored afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarn::config::testing {

class HomeFixture : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    home_ = root_ / "home";
    std::filesystem::create_directory(home_);
    ::setenv("HOME", home_.c_str(), 1);
    old_umask_ = ::umask(022);
  }

  void TearDown() override {
    ::umask(old_umask_);
    for (const auto& [name, v] : saved_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::filesystem::current_path(old_cwd_);
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path configPath() const { return home_ / ".tarn" / "config.json"; }

  void writeConfigFile(const std::string& content) const {
    std::filesystem::create_directories(configPath().parent_path());
    std::ofstream(configPath(), std::ios::binary) << content;
  }

  static std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static unsigned modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  static constexpr const char* kVars[] = {"HOME", "TARN_SERVER_URL", "TARN_API_KEY",
                                          "TARN_GRPC_ADDRESS", "TARN_RECONNECT"};
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::filesystem::path old_cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  mode_t old_umask_ = 022;
};

} // namespace tarn::config::testing
