#pragma once
// A stand-in relay and a local target on 127.0.0.1, and a way to run the real tarn binary
// against them over long polling.

#include <unistd.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/process.h"
#include "support/relay_fixture.h"
#include "support/tunnel_helpers.h"

namespace tarn::testing {

inline const std::string kSessionKey = "tk_live_session_key";

class TarnSession : public RelayTest {
protected:
  void SetUp() override {
    relay::RelayConfig cfg;
    cfg.hub.apiKeys = {kSessionKey};
    cfg.hub.reserved = {{"dev-team", kSessionKey}};
    cfg.hub.sources = {{"src_1", ""}};
    cfg.relayTimeout = std::chrono::seconds(10);
    startRelay(cfg);
    home_ = std::filesystem::temp_directory_path() /
            ("tarn-session-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
  }
  void TearDown() override {
    std::filesystem::remove_all(home_);
    RelayTest::TearDown();
  }

  ProcessOptions env(const std::map<std::string, std::string>& extra = {}) const {
    return tarnEnv(home_.string(), extra);
  }

  /// tarn <cmd> against the relay over long polling, plus `extra` flags.
  std::unique_ptr<Process> start(const std::string& cmd, std::vector<std::string> extra,
                                 std::map<std::string, std::string> vars = {}) {
    std::vector<std::string> args = {cmd};
    if (cmd == "listen" && !extra.empty() && extra.front().rfind("-", 0) != 0) {
      args.push_back(extra.front());
      extra.erase(extra.begin());
    }
    for (std::string a :
         std::vector<std::string>{"--server", relay_->apiUrl(), "--transport", "poll"})
      args.push_back(a);
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(TARN_BINARY, args, env(std::move(vars)));
  }

  /// tarn tunnel for the local target with its inspector on a port nothing else holds
  /// (inspectorPort_), plus `extra` flags.
  std::unique_ptr<Process> startInspected(const std::vector<std::string>& extra = {}) {
    inspectorPort_ = restartablePort();
    std::vector<std::string> flags = {"--port",           std::to_string(target_.port()),
                                      "--inspector-port", std::to_string(inspectorPort_),
                                      "--api-key",        kSessionKey};
    flags.insert(flags.end(), extra.begin(), extra.end());
    return start("tunnel", flags);
  }

  /// The inspector that startInspected asked for, as the tests reach it.
  std::string inspectorBase() const { return "http://127.0.0.1:" + std::to_string(inspectorPort_); }

  HttpServer target_;
  std::filesystem::path home_;
  int inspectorPort_ = 0;
};

} // namespace tarn::testing
