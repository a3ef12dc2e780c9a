// A link that drops every packet while both ends keep their sockets: tarn and the relay in two
// network namespaces joined by a veth pair, an nftables rule in tarn's namespace dropping the
// relay's packets. Found dead at the keep-alive deadline; with --reconnect back once the rule
// is gone. Skipped with a notice where namespaces cannot be made.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <unistd.h>

#include "support/process.h"
#include "support/tunnel_helpers.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "tk_live_blackhole_key";
// A private link between the two namespaces; nothing outside them sees these addresses.
const std::string kRelayAddr = "10.211.0.1";
const std::string kTarnAddr = "10.211.0.2";

/// Runs a command to its end (bounded) and tells whether it succeeded.
bool run(const std::vector<std::string>& argv, std::string* err = nullptr) {
  Process p(argv.front(), {argv.begin() + 1, argv.end()});
  ProcessResult r = p.wait(10s);
  if (err)
    *err = r.err;
  return r.exitStatus == 0;
}

std::unique_ptr<Process> spawn(const std::vector<std::string>& argv, const ProcessOptions& o = {}) {
  return std::make_unique<Process>(argv.front(),
                                   std::vector<std::string>(argv.begin() + 1, argv.end()), o);
}

std::vector<std::string> in(pid_t holder, std::vector<std::string> argv) {
  std::vector<std::string> out = {"/usr/bin/nsenter", "-t", std::to_string(holder), "-n"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

class BlackHole : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* tool :
         {"/usr/bin/unshare", "/usr/bin/nsenter", "/usr/sbin/ip", "/usr/sbin/nft"})
      if (!std::filesystem::exists(tool))
        GTEST_SKIP() << "needs " << tool << " (scripts/setup installs iproute2 and nftables)";
    std::string why;
    if (!run({"/usr/bin/unshare", "-n", "/usr/sbin/nft", "list", "ruleset"}, &why))
      GTEST_SKIP() << "cannot create a network namespace with nftables here: " << why;
    // Two namespaces, each held open by a sleeping process.
    relayNs_ = std::make_unique<Process>("/usr/bin/unshare",
                                         std::vector<std::string>{"-n", "sleep", "300"});
    tarnNs_ = std::make_unique<Process>("/usr/bin/unshare",
                                        std::vector<std::string>{"-n", "sleep", "300"});
    // unshare execs sleep in the new namespace once it exists.
    ASSERT_TRUE(eventually([&] {
      return netnsOf(relayNs_->pid()) != netnsOf(::getpid()) &&
             netnsOf(tarnNs_->pid()) != netnsOf(::getpid());
    }));
    const std::string t = std::to_string(tarnNs_->pid());
    ASSERT_TRUE(run(in(relayNs_->pid(), {"/usr/sbin/ip", "link", "add", "vr", "type", "veth",
                                         "peer", "name", "vt", "netns", t}),
                    &why))
        << why;
    for (auto [holder, dev, addr] : {std::tuple{relayNs_->pid(), "vr", kRelayAddr},
                                     std::tuple{tarnNs_->pid(), "vt", kTarnAddr}}) {
      ASSERT_TRUE(run(in(holder, {"/usr/sbin/ip", "addr", "add", addr + "/30", "dev", dev}), &why))
          << why;
      ASSERT_TRUE(run(in(holder, {"/usr/sbin/ip", "link", "set", dev, "up"}), &why)) << why;
      ASSERT_TRUE(run(in(holder, {"/usr/sbin/ip", "link", "set", "lo", "up"}), &why)) << why;
    }
    home_ =
        std::filesystem::temp_directory_path() / ("tarn-blackhole-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
  }

  void TearDown() override {
    tarn_.reset();
    relay_.reset();
    tarnNs_.reset(); // killed with their namespaces and the veth pair
    relayNs_.reset();
    if (!home_.empty())
      std::filesystem::remove_all(home_);
  }

  static std::string netnsOf(pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
  }

  std::unique_ptr<Process> relayNs_, tarnNs_, relay_, tarn_;
  std::filesystem::path home_;
};

TEST_F(BlackHole, SilentLinkIsFoundDeadAndReconnectedOnceItCarriesAgain) {
  relay_ = spawn(in(relayNs_->pid(), {TARN_RELAY_BINARY, "--api-addr", kRelayAddr + ":8080",
                                      "--ingress-addr", kRelayAddr + ":8081", "--keys", kKey}));
  ASSERT_TRUE(relay_->waitForOutput("API on http://", 10s, true)) << relay_->err();

  tarn_ = spawn(in(tarnNs_->pid(), {TARN_BINARY, "tunnel", "--server",
                                    "http://" + kRelayAddr + ":8080", "--transport", "ws",
                                    "--inspector-port", "0", "--api-key", kKey, "--reconnect"}),
                tarnEnv(home_.string()));
  ASSERT_TRUE(tarn_->waitForOutput("Press Ctrl+C", 15s)) << tarn_->out() << tarn_->err();

  std::string why;
  const pid_t t = tarnNs_->pid();
  ASSERT_TRUE(run(in(t, {"/usr/sbin/nft", "add", "table", "inet", "blackhole"}), &why)) << why;
  for (const char* hook : {"input", "output"}) {
    ASSERT_TRUE(run(in(t, {"/usr/sbin/nft", "add", "chain", "inet", "blackhole", hook,
                           std::string("{ type filter hook ") + hook + " priority 0; }"}),
                    &why))
        << why;
  }
  ASSERT_TRUE(run(in(t, {"/usr/sbin/nft", "add", "rule", "inet", "blackhole", "input", "ip",
                         "saddr", kRelayAddr, "drop"}),
                  &why))
      << why;
  ASSERT_TRUE(run(in(t, {"/usr/sbin/nft", "add", "rule", "inet", "blackhole", "output", "ip",
                         "daddr", kRelayAddr, "drop"}),
                  &why))
      << why;

  // Three keep-alive periods of 15 s without a frame, and a margin.
  ASSERT_TRUE(tarn_->waitForOutput(
      "[tarn] Tunnel disconnected: connection lost: no answer from the relay for 45s\n", 60s, true))
      << tarn_->err();
  ASSERT_TRUE(tarn_->waitForOutput("(attempt 1)", 5s, true)) << tarn_->err();
  ASSERT_TRUE(run(in(t, {"/usr/sbin/nft", "delete", "table", "inet", "blackhole"}), &why)) << why;
  ASSERT_TRUE(tarn_->waitForOutput("[tarn] Reconnected over websocket\n", 30s, true))
      << tarn_->err();

  tarn_->signal(SIGINT);
  auto done = tarn_->wait(10s);
  EXPECT_EQ(done.exitStatus, 0) << done.err;
}

} // namespace
} // namespace tarn::testing
