// tarn's standard output and standard error on one pipe that nobody reads once the banner is
// in: answers keep flowing over every transport, relay errors (status lines from the
// transports' own threads) included, and Ctrl+C still ends the session in a bounded time.

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/process.h"
#include "support/relay_fixture.h"
#include "support/tunnel_helpers.h"

using namespace std::chrono_literals;

namespace tarn::testing {
namespace {

const std::string kKey = "tk_live_blocked_output";

class BlockedOutput : public RelayTest, public ::testing::WithParamInterface<const char*> {
protected:
  void SetUp() override {
    relay::RelayConfig cfg;
    cfg.hub.apiKeys = {kKey};
    cfg.relayTimeout = 10s;
    startRelay(cfg, {.ws = true, .grpc = true});
    home_ = std::filesystem::temp_directory_path() /
            ("tarn-blocked-" + std::to_string(::getpid()) + "-" + GetParam());
    std::filesystem::create_directories(home_);
  }
  void TearDown() override {
    std::filesystem::remove_all(home_);
    RelayTest::TearDown();
  }

  /// A relay error message on the session's transport, which tarn prints on standard error.
  void relayError(const std::string& text) {
    const std::string transport = GetParam();
    if (transport == "grpc")
      grpc_->sendError(text);
    else if (transport == "ws")
      ws_->sendToAll(R"({"type":"error","message":")" + text + "\"}");
  }

  HttpServer target_;
  std::filesystem::path home_;
};

TEST_P(BlockedOutput, AnswersKeepFlowingWhenNobodyReadsEitherStream) {
  const std::string fifo = (home_ / "out").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  ::fcntl(rd, F_SETPIPE_SZ, 4096);
  std::vector<std::string> args = {"-c",
                                   "exec \"$0\" \"$@\" >\"$TARN_TEST_FIFO\" 2>&1",
                                   TARN_BINARY,
                                   "tunnel",
                                   "--server",
                                   relay_->apiUrl(),
                                   "--grpc",
                                   grpc_->address(),
                                   "--transport",
                                   GetParam(),
                                   "--port",
                                   std::to_string(target_.port()),
                                   "--api-key",
                                   kKey,
                                   "--inspector-port",
                                   "0"};
  ProcessOptions env = tarnEnv(home_.string(), {{"TARN_TEST_FIFO", fifo}});
  Process tarn("/bin/sh", args, env);
  std::string out;
  const auto end = std::chrono::steady_clock::now() + 15s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end && out.find("Press Ctrl+C") == std::string::npos) {
    pollfd p{rd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0)
      continue;
    const ssize_t n = ::read(rd, buf, sizeof buf);
    if (n > 0)
      out.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_NE(out.find("Press Ctrl+C"), std::string::npos) << out << tarn.err();
  const std::string pathUrl = bannerValue(out, "Path URL");
  ASSERT_FALSE(pathUrl.empty()) << out;

  // From here on nobody reads: the request lines fill the pipe, after which both streams
  // are blocked. A relay error now and then puts a status line on standard error.
  for (int i = 0; i < 150; ++i) {
    if (i % 10 == 0)
      relayError("busy " + std::to_string(i));
    auto res = sendRequest("POST", pathUrl + "/hooks/" + std::to_string(i), "x", {}, 5s);
    ASSERT_TRUE(res.ok()) << i << ": " << res.error().text;
    ASSERT_EQ(res->status, 200) << i;
  }

  tarn.signal(SIGINT);
  auto done = tarn.wait(15s);
  ::close(rd);
  EXPECT_FALSE(done.timedOut);
  EXPECT_EQ(done.exitStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, BlockedOutput, ::testing::Values("grpc", "ws", "poll"),
                         [](const auto& p) { return std::string(p.param); });

} // namespace
} // namespace tarn::testing
