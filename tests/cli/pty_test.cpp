// The key typed at a real terminal is not echoed.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/http_server.h"

namespace {

/// Reads from fd until `needle` shows up or the time runs out; returns all that was read.
std::string readUntil(int fd, const std::string& needle, std::chrono::milliseconds budget) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + budget;
  while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // The short poll lets the loop look at the deadline about ten times a second. A timeout or an
    // interrupted call just goes round again.
    if (::poll(&p, 1, 100) <= 0)
      continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // On Linux, reading the master side fails once the child has closed the terminal, so an error
    // is a normal end here and what was read so far is returned.
    if (n <= 0)
      break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(LoginTerminal, KeyIsReadWithoutEcho) {
  tarn::testing::HttpServer relay;
  auto home = std::filesystem::temp_directory_path() / ("tarn-pty-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  const std::string key = "tk_live_typed_at_terminal";
  const std::string url = relay.url();

  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("TARN_API_KEY");
    ::execl(TARN_BINARY, TARN_BINARY, "login", "--server", url.c_str(), nullptr);
    ::_exit(127);
  }
  // Typing must wait for the prompt. Keys sent before the program has turned echo off would be
  // echoed by the terminal itself and fail the last check.
  std::string before = readUntil(master, "): ", std::chrono::seconds(10));
  ASSERT_NE(before.find("Workspace API key ("), std::string::npos) << before;
  std::string typed = key + "\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::string after = readUntil(master, "Logged in to", std::chrono::seconds(10));
  // The first read may stop in the middle of the line, right after "Logged in to". This one
  // collects the rest, so that the URL can be compared.
  after += readUntil(master, "\n", std::chrono::seconds(2));

  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  std::filesystem::remove_all(home);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << after;
  EXPECT_NE(after.find("Logged in to " + url), std::string::npos) << after;
  EXPECT_EQ(after.find(key), std::string::npos) << "key echoed: " << after;
}

} // namespace
