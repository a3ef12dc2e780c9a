// Smoke test of the tarn-relay program: flags, the probe, one relayed request and SIGTERM.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "http/http.h"
#include "transport/detail.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

/// A child process with its standard output and error read through pipes.
class Child {
public:
  // Starts the relay with `args` behind the program path. The parent's environment is passed on
  // without its TARN_RELAY_ variables, so settings in the caller's shell cannot change a result,
  // and `env` is added after that. If the pipes or the spawn fail, pid_ stays or becomes -1 and
  // started() tells the test.
  Child(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), TARN_RELAY_BIN);
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
      return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These actions run in the child: its descriptors 1 and 2 become the write ends of the pipes,
    // and it gives up the read ends, which belong to the parent.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("TARN_RELAY_", 0) != 0)
        envs.push_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    // The pointers are taken only once `envs` is full. A later push_back could move the strings
    // and leave the pointers dangling. The list must end in a null pointer, as argv does.
    std::vector<char*> envp;
    for (auto& e : envs)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to close its copies of the write ends. While it held them, reading would
    // never reach end of file, even after the child had exited.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    // Once wait() has reaped the child, its process id may belong to another process, so it must
    // not be signalled again. Otherwise the kill and the blocking waitpid leave neither a running
    // relay nor a zombie behind.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
      close(out_);
    if (err_ >= 0)
      close(err_);
  }

  bool started() const { return pid_ > 0; }

  /// Reads standard error until it holds `pattern` or `limit` passes; returns the match.
  std::smatch waitErr(const std::regex& pattern, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::smatch m;
    // The search covers the text gathered so far, so a line split over two reads is found, and so
    // is one that an earlier call had already read. On a time-out or end of file the returned
    // match is empty. A match points into errText_, so it must be used before more output is
    // appended.
    while (!std::regex_search(errText_, m, pattern)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms || !readSome(err_, errText_, left))
        break;
    }
    return m;
  }

  /// Waits for the exit status (-1 on time-out or a signal), draining both pipes.
  int wait(std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      // WNOHANG keeps this from blocking, so the loop can go on emptying the pipes. A child that
      // filled a pipe nobody read would stall in its write and never exit.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Output written just before the exit can still sit in the pipes, so both are read until
        // end of file or 50 ms of silence.
        while (readSome(out_, outText_, 50ms)) {
        }
        while (readSome(err_, errText_, 50ms)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      readSome(out_, outText_, 20ms);
      readSome(err_, errText_, 20ms);
    }
    return -1;
  }

  void signal(int sig) { kill(pid_, sig); }
  const std::string& out() const { return outText_; }
  const std::string& err() const { return errText_; }

private:
  // Reads once, at most 4096 bytes, so callers loop for more. False means a time-out, an error or
  // end of file, without telling them apart.
  static bool readSome(int fd, std::string& into, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
      return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
      return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string outText_, errText_;
};

// Returns the HTTP status, or -1 when no response came, so a connection failure cannot pass for an
// expected 200 or 401.
long probe(const std::string& base, const std::string& key) {
  tarn::http::Request req;
  req.url = base + "/api/v1/tunnels/sessions?limit=1";
  req.headers = {{"Authorization", "Bearer " + key}};
  req.timeout = 5s;
  auto res = tarn::http::perform(tarn::Context::background(), req);
  return res.ok() ? res->status : -1;
}

TEST(RelayBinary, HelpDocumentsEveryFlag) {
  Child c({"--help"});
  ASSERT_TRUE(c.started());
  EXPECT_EQ(c.wait(), 0);
  for (const char* flag :
       {"--api-addr", "--ingress-addr", "--keys", "TARN_RELAY_KEYS", "--reserve", "--source",
        "--public-host", "--timeout", "/t/<sub>/", "/s/<source-id>/"})
    EXPECT_NE(c.out().find(flag), std::string::npos) << flag;
}

TEST(RelayBinary, BadCommandLinesExitWithStatusTwo) {
  // The empty row relies on Child removing TARN_RELAY_KEYS from the inherited environment; a key
  // set there would make that command line valid.
  const std::vector<std::vector<std::string>> rows = {
      {},                                      // no key anywhere
      {"--keys", "k", "--bogus"},              // unknown flag
      {"--keys", "k", "--api-addr", "nohost"}, // no port
      {"--keys", "k", "--timeout"},            // missing value
  };
  for (const auto& args : rows) {
    Child c(args);
    ASSERT_TRUE(c.started());
    EXPECT_EQ(c.wait(), 2) << (args.empty() ? "" : args.back());
    EXPECT_NE(c.err().find("tarn-relay: "), std::string::npos);
  }
}

TEST(RelayBinary, AnswersTheProbeRelaysAndStopsOnSigterm) {
  // Port 0 lets the system pick free ports, so the test has to learn the real ones from the
  // relay's start-up line.
  Child c({"--api-addr", "127.0.0.1:0", "--ingress-addr", "127.0.0.1:0"},
          {"TARN_RELAY_KEYS=secret-key-1, secret-key-2"});
  ASSERT_TRUE(c.started());
  std::smatch m = c.waitErr(
      std::regex(R"(API on (http://127\.0\.0\.1:\d+), ingress on (http://127\.0\.0\.1:\d+))"));
  // Three parts: the whole match and the two captured addresses. They are copied into strings
  // next, before a later read changes the text they point into.
  ASSERT_EQ(m.size(), 3u) << c.err();
  const std::string api = m[1], ingress = m[2];
  EXPECT_EQ(c.err().find("secret-key"), std::string::npos) << "keys are never printed";

  // The second key is accepted without the space after the comma, which shows that the list is
  // split and trimmed.
  EXPECT_EQ(probe(api, "secret-key-2"), 200);
  EXPECT_EQ(probe(api, "other"), 401);
  EXPECT_EQ(probe(api, ""), 401);

  // One request through a long-poll session; the relay logs it.
  tarn::transport::Options o;
  o.APIKey = "secret-key-1";
  o.ServerURL = api;
  o.Mode = "tunnel";
  o.Subdomain = "smoke";
  // The handler sees the path without its /t/smoke part. For /forged it answers with a line break
  // inside a header value, which the table below expects the relay to turn into a 502.
  o.OnRequest = [](const tarn::Context&, tarn::IncomingRequest in) {
    tarn::ForwardResult r;
    r.RequestID = in.RequestID;
    r.StatusCode = 201;
    r.RawBody = "ok:" + in.RawBody.str();
    if (in.Path == "/forged")
      r.Headers = tarn::HeaderMap{{"x-a", "1\r\nSet-Cookie: forged=1"}};
    return r;
  };
  auto t = tarn::transport::connectPoll(tarn::Context::background(), o);
  ASSERT_TRUE(t.ok()) << t.error().text;
  tarn::http::Request req;
  req.method = "POST";
  req.url = ingress + "/t/smoke/hook";
  req.body = "ping";
  req.sendBody = true;
  req.timeout = 10s;
  auto res = tarn::http::perform(tarn::Context::background(), req);
  ASSERT_TRUE(res.ok()) << res.error().text;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "ok:ping");
  EXPECT_FALSE(c.waitErr(std::regex(R"(relayed POST /t/smoke/hook -> 201)")).empty()) << c.err();

  // Bad requests get a 4xx, a bad answer a 502, and the relay lives on.
  struct Row {
    std::string method, path;
    long status;
  } rows[] = {
      {"get", "/t/smoke/hook", 405}, // methods are case-sensitive
      {"FROBNICATE", "/t/smoke/hook", 405}, {"GET", "/nowhere", 404},
      {"GET", "/t/smoke/forged", 502}, // a header that would forge another
      {"POST", "/t/smoke/hook", 201},
  };
  for (const auto& row : rows) {
    tarn::http::Request bad;
    bad.method = row.method;
    bad.url = ingress + row.path;
    bad.timeout = 10s;
    auto got = tarn::http::perform(tarn::Context::background(), bad);
    ASSERT_TRUE(got.ok()) << row.method << " " << row.path << ": " << got.error().text << c.err();
    EXPECT_EQ(got->status, row.status) << row.method << " " << row.path << ": " << got->body;
    for (const auto& h : got->headers)
      EXPECT_NE(h.first, "Set-Cookie");
  }
  (void)(*t)->Close();

  c.signal(SIGTERM);
  // A relay killed by the signal would give -1 here, so 0 shows that it caught SIGTERM and exited
  // by itself. The wait also drains standard error, which the next check reads.
  EXPECT_EQ(c.wait(), 0) << c.err();
  EXPECT_NE(c.err().find("stopping on SIGTERM"), std::string::npos);
}

} // namespace
