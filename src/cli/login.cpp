// The login and whoami commands, and the credential probe they share.
#include "cli/commands.h"

#include <csignal>
#include <cstdlib>
#include <termios.h>
#include <unistd.h>

#include "base/base.h"
#include "cli/build_info.h"
#include "cli/config_problem.h"
#include "cli/credentials.h"
#include "cli/flags.h"
#include "cli/hints.h"
#include "cli/output.h"
#include "cli/usage.h"
#include "config/config.h"

namespace tarn::cli {
namespace {

/// Buffered lines from standard input; both prompts read through one reader so lines
/// supplied ahead of time answer them in order.
class LineReader {
public:
  explicit LineReader(int fd) : fd_(fd) {}

  /// One line without its line feed, or what precedes the end of input.
  std::string readLine() {
    std::string line;
    for (;;) {
      if (pos_ == len_) {
        ssize_t n;
        do {
          n = ::read(fd_, buf_, sizeof buf_);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
          return line;
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      while (pos_ < len_) {
        char c = buf_[pos_++];
        if (c == '\n')
          return line;
        line.push_back(c);
      }
    }
  }

private:
  int fd_;
  char buf_[4096];
  std::size_t pos_ = 0, len_ = 0;
};

// Terminal state to put back if the user interrupts while echo is off.
struct termios g_saved;
volatile sig_atomic_t g_echoOff = 0;

extern "C" void restoreTerminalAndDie(int sig) {
  if (g_echoOff)
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

/// Writes `prompt` and reads one line, with echo off when standard input is a terminal.
std::string readSecretLine(LineReader& in, std::string_view prompt) {
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &g_saved) != 0) {
    writeOut(prompt);
    return in.readLine();
  }
  struct termios quiet = g_saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  struct sigaction sa {
  }, oldInt{}, oldTerm{}, oldHup{};
  sa.sa_handler = restoreTerminalAndDie;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &oldInt);
  ::sigaction(SIGTERM, &sa, &oldTerm);
  ::sigaction(SIGHUP, &sa, &oldHup);
  g_echoOff = 1;
  // Echo goes off (discarding what was typed ahead) before the prompt appears: a key typed
  // in answer to the prompt is then never thrown away with it.
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  writeOut(prompt);
  std::string line = in.readLine();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  g_echoOff = 0;
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  writeOut("\n"); // the user's Enter was not echoed
  return line;
}

[[noreturn]] void fail(std::string_view message) {
  writeErr(message);
  std::exit(1);
}

} // namespace

void runLogin(std::vector<std::string> args) {
  config::LoadProblem problem;
  const config::Config cfg = config::Load(&problem);
  FlagSet fs("login");
  auto& server = fs.addString("server", cfg.ServerURL,
                              "Tarn server URL (e.g. http://localhost or " +
                                  std::string(kExampleServerUrl) + ")");
  auto& apiKeyFlag =
      fs.addString("api-key", "", "Workspace API key (" + std::string(kExampleApiKey) + ")");
  auto& grpc = fs.addString("grpc", "", "Optional explicit gRPC address override");
  (void)fs.parse(args);
  warnOnConfigProblem(problem);

  LineReader in(STDIN_FILENO);
  std::string serverURL(trimSpace(server));
  if (serverURL.empty()) {
    writeOut("Tarn server URL [http://localhost]: ");
    serverURL = std::string(trimSpace(in.readLine()));
    if (serverURL.empty())
      serverURL = "http://localhost";
  }
  std::string apiKey(trimSpace(apiKeyFlag));
  if (apiKey.empty() && !fs.wasSet("server")) // say where the key goes before asking for it
    writeOut("Logging in to " + escapeControls(std::string(trimTrailingSlashes(serverURL))) +
             " (--server names another relay)\n");
  if (apiKey.empty()) {
    apiKey = std::string(
        trimSpace(readSecretLine(in, "Workspace API key (" + std::string(kExampleApiKey) + "): ")));
  }
  if (apiKey.empty())
    fail("Error: API key is required.\n");
  serverURL = std::string(trimTrailingSlashes(serverURL));

  if (Status probe = verifyAPIKey(serverURL, apiKey); !probe) {
    writeErr("Authentication failed: " + escapeControls(probe.error().text) + "\n");
    fail(relayFailureHint(probe.error().text, serverURL, {}, false));
  }

  config::Config saved{serverURL, apiKey, std::string(trimSpace(grpc))};
  saved.Reconnect = config::savedReconnect(); // the file's own choice, not the environment's
  if (Status st = config::Save(saved); !st)
    fail("Failed saving config: " + escapeControls(st.error().text) + "\n");
  writeOut("Logged in to " + serverURL + " (credentials saved to " + config::DefaultPath() + ")\n");
}

void runWhoami(std::vector<std::string> args) {
  config::LoadProblem problem;
  const config::Config cfg = config::Load(&problem);
  FlagSet fs("whoami");
  auto& server = fs.addString("server", cfg.ServerURL, "Tarn server URL");
  auto& apiKey = fs.addString("api-key", cfg.APIKey, "Workspace API key", Listing::HideDefault);
  (void)fs.parse(args);
  settleConfigProblem(problem, fs, {});

  if (apiKey.empty())
    fail("Not logged in. Run `tarn login` first.\n");
  std::string serverURL(trimTrailingSlashes(server));
  if (Status probe = verifyAPIKey(serverURL, apiKey); !probe) {
    writeErr("Credential check failed: " + escapeControls(probe.error().text) + "\n");
    const KeyOrigin key{keyFromEnvironment(fs.wasSet("api-key"))};
    fail(relayFailureHint(probe.error().text, serverURL, key));
  }

  json::Writer w(2);
  w.beginObject();
  w.key("configPath").string(config::DefaultPath());
  w.key("serverUrl").string(serverURL);
  w.key("status").string("authenticated");
  w.key("version").string(kVersion);
  w.endObject();
  writeOut(w.take() + "\n");
}

} // namespace tarn::cli
