// The local-target flags of tunnel and listen through the real binary: how they are listed
// and refused, and what the target receives with them.
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "certs.h"
#include "support/clock_tick.h"
#include "support/tls_front.h"
#include "tarn_fixture.h"

using namespace std::chrono_literals;
using namespace tarn::testing;

namespace {

/// The values of every header line named `name` (any case), in arrival order.
std::vector<std::string> values(const RecordedRequest& r, std::string_view name) {
  // Both names are lowercased for the comparison and repeated headers each add an entry, so a test
  // that compares the result with a one-element vector also proves that the header came exactly
  // once. A name that is absent gives an empty vector.
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers)
    if (tarn::asciiLower(k) == tarn::asciiLower(name))
      out.push_back(v);
  return out;
}

// SIGINT is what Ctrl+C sends, so this ends tarn the way a user would, and status 0 shows it
// closed by its own choice. The check is an EXPECT: a bad exit fails the test but lets the
// caller's remaining rows run.
void closeSession(Process& p) {
  p.signal(SIGINT);
  const auto done = p.wait(10s);
  EXPECT_EQ(done.exitStatus, 0) << done.out << done.err;
}

TEST_F(TarnSession, TargetFlagsAreListedAndCheckedBeforeConnecting) {
  for (const char* cmd : {"tunnel", "listen"}) {
    SCOPED_TRACE(cmd);
    auto help = runProcess(TARN_BINARY, {cmd, "-h"}, env(), 10s);
    EXPECT_EQ(help.exitStatus, 0);
    // Each entry is searched for by itself, with its exact indentation and tab, so the wording and
    // layout are fixed but the order of the entries is not. The help is read from stderr, although
    // asking for it exits with 0.
    for (const char* entry :
         {"  -add-header string\n    \tHeader added to every forwarded request, \"Name: value\" "
          "(repeatable)\n",
          "  -ca-file string\n    \tPEM bundle to verify the local target with instead of the "
          "system's roots\n",
          "  -host-header string\n    \tHost sent to the local target: "
          "rewrite|preserve|<host[:port]> (default \"rewrite\")\n",
          "  -insecure\n    \tDo not verify the local target's TLS certificate (the relay's "
          "still is)\n",
          "  -remove-header string\n    \tHeader removed from every forwarded request "
          "(repeatable)\n"})
      EXPECT_NE(help.err.find(entry), std::string::npos) << entry << "\n" << help.err;
  }

  // Flags rejected while parsing give status 2. The CA file row parses well and fails when the
  // file is opened, hence its status 1 and its "Error:" prefix.
  struct Row {
    std::string name;
    std::vector<std::string> flags;
    int status;
    std::string err; // the start of stderr
  } rows[] = {
      {"no colon",
       {"--add-header", "X-Token"},
       2,
       "invalid value \"X-Token\" for flag -add-header: want \"Name: value\", found no colon\n"
       "Usage of listen:\n"},
      {"CR LF in the value",
       {"--add-header", "X-A: 1\r\nX-B: 2"},
       2,
       "invalid value \"X-A: 1\\r\\nX-B: 2\" for flag -add-header: header value holds a control "
       "character (CR, LF or another)\n"},
      {"name not a token",
       {"--add-header=Bad Name: v"},
       2,
       "invalid value \"Bad Name: v\" for flag -add-header: header name \"Bad Name\" is not a "
       "valid HTTP token\n"},
      {"hop-by-hop added",
       {"--add-header", "Connection: close"},
       2,
       "invalid value \"Connection: close\" for flag -add-header: hop-by-hop header "
       "\"Connection\" cannot be added\n"},
      {"bad removal after a good one",
       {"--remove-header", "Cookie", "--remove-header", "a:b"},
       2,
       "invalid value \"a:b\" for flag -remove-header: header name \"a:b\" is not a valid HTTP "
       "token\n"},
      {"bad host",
       {"--host-header", "app test"},
       2,
       "invalid value \"app test\" for flag -host-header: want rewrite, preserve or "
       "host[:port]\n"},
      {"bad switch value",
       {"--insecure=maybe"},
       2,
       "invalid boolean value \"maybe\" for -insecure: parse error\n"},
      {"missing CA file",
       {"--ca-file", "/nonexistent/ca.pem"},
       1,
       "Error: CA file \"/nonexistent/ca.pem\": No such file or directory\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The source has to be the first element: start() moves a leading argument without a dash in
    // front of the --server and --transport flags it adds. The row's flags go last, so everything
    // before the bad one is valid and the error can only come from it.
    std::vector<std::string> args = {"src_1", "--api-key", kSessionKey};
    args.insert(args.end(), row.flags.begin(), row.flags.end());
    auto p = start("listen", args);
    auto r = p->wait(10s);
    EXPECT_EQ(r.exitStatus, row.status) << r.err;
    // Only as many characters as the row holds are compared, which leaves the usage text that may
    // follow unchecked. A stderr shorter than the row gives a shorter substring and so fails too.
    EXPECT_EQ(r.err.substr(0, row.err.size()), row.err);
    // Nothing on stdout means that no banner was printed, so the command stopped before it
    // reported a session.
    EXPECT_EQ(r.out, "");
  }
  // This looks from the relay's side once all rows have run: had one of them registered for src_1,
  // the hub could still know its session.
  EXPECT_EQ(relay_->hub().findBySource("src_1"), nullptr) << "connected despite a bad flag";
}

TEST_F(TarnSession, HttpsTargetRefusedUnlessTrustedOrUnchecked) {
  // The certificate is issued for the loopback address by an authority made for this test, which
  // the system roots do not hold. That makes the first row fail on trust.
  const auto pki = makeTestPki({"IP:127.0.0.1"});
  // The front ends TLS and passes requests on to target_, so target_ counts only those whose
  // handshake succeeded.
  TlsFront front(pki.certPem, pki.keyPem, target_.port());
  const auto caPath = home_ / "ca.pem";
  // The temporary stream is closed at the end of this statement, so the bundle is complete on disk
  // before any tarn process opens it.
  std::ofstream(caPath) << pki.caPem;
  struct Row {
    std::string name;
    std::vector<std::string> flags;
    int status;
    std::string forwarding;
  } rows[] = {
      {"verified against the system roots", {}, 502, " (raw bytes preserved)"},
      {"insecure", {"--insecure"}, 200, " (raw bytes preserved, certificate not verified)"},
      {"the test authority", {"--ca-file", caPath.string()}, 200, " (raw bytes preserved)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"src_1",     "--target",         front.url(), "--api-key",
                                     kSessionKey, "--inspector-port", "0"};
    args.insert(args.end(), row.flags.begin(), row.flags.end());
    auto tarn = start("listen", args);
    // The banner is read right after this, so the wait has to be an ASSERT: without the whole
    // banner the checks below would fail for the wrong reason.
    ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->err();
    // Only --insecure changes the banner. A target checked against --ca-file reads the same as one
    // checked against the system roots.
    EXPECT_EQ(bannerValue(tarn->out(), "Forwarding"), "-> " + front.url() + row.forwarding);
    auto res = sendExpectingAnswer("POST", relay_->ingressUrl() + "/s/src_1/tls", "x");
    EXPECT_EQ(res.status, row.status) << res.body;
    if (row.status == 502) {
      // rfind with position 0 can match only at the start, so a result of 0 is a prefix test. The
      // prefix shows that the request path, /tls, was joined to the target's URL; the reason after
      // it is searched for separately below.
      EXPECT_EQ(
          res.body.rfind("{\"error\":\"local target unreachable (" + front.url() + "/tls): ", 0),
          0u)
          << res.body;
      EXPECT_NE(res.body.find("SSL certificate problem"), std::string::npos) << res.body;
      // The log line may be written after the sender has its answer, so the test waits for it
      // instead of searching the output at once.
      EXPECT_TRUE(tarn->waitForOutput("[no answer: TLS: certificate not trusted]\n", 5s))
          << tarn->out();
    }
    // Every row listens on src_1, so the session is closed before the next one starts.
    closeSession(*tarn);
  }
  // Two of the three rows expect 200. The refused row adds nothing, which shows the request was
  // not sent once verification had failed.
  EXPECT_EQ(target_.requestCount(), 2u);
}

TEST_F(TarnSession, HostAndHeaderFlagsShapeWhatTheTargetGets) {
  struct Row {
    std::string name;
    std::vector<std::string> flags;
    std::string host; // empty: the Host the sender used
    std::string logTail;
  } rows[] = {
      {"literal host, headers added in order and removed",
       {"--host-header", "app.test:9000", "--add-header", "X-Gw: one", "--remove-header", "cookie",
        "--add-header", "x-gw:two"},
       "app.test:9000",
       " raw bytes) [sent: Host: app.test:9000; added: x-gw; removed: cookie]\n"},
      {"preserved host", {"--host-header", "preserve"}, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"--port",           std::to_string(target_.port()),
                                     "--api-key",        kSessionKey,
                                     "--inspector-port", "0"};
    // The flags keep the row's order, which matters for the two X-Gw values checked below.
    args.insert(args.end(), row.flags.begin(), row.flags.end());
    auto tarn = start("tunnel", args);
    ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->err();
    const std::string url = bannerValue(tarn->out(), "Path URL") + "/hook";
    // target_ keeps its requests across rows, so the wait is relative to the count before this
    // one. A fixed number would be met at once by an earlier row's request.
    const std::size_t before = target_.requestCount();
    auto res = sendRequest("POST", url, "x", {{"Cookie", "c=1"}, {"X-Kept", "k"}});
    ASSERT_TRUE(res.ok()) << res.error().text;
    EXPECT_EQ(res->status, 200);
    ASSERT_TRUE(target_.waitForRequests(before + 1, 5s));
    const auto got = target_.requests().back();
    const std::string host = row.host.empty() ? url.substr(7, url.find('/', 7) - 7) : row.host;
    // Comparing the whole vector also rules out a second Host header sent next to the rewritten
    // one.
    EXPECT_EQ(values(got, "host"), std::vector<std::string>{host});
    EXPECT_EQ(values(got, "x-kept"), std::vector<std::string>{"k"});
    // An empty host marks the row without header flags, where the sender's cookie has to arrive
    // untouched.
    if (row.host.empty()) {
      EXPECT_EQ(values(got, "cookie"), std::vector<std::string>{"c=1"});
    } else {
      // The flag said "cookie" and the sender wrote "Cookie": removal ignores case. In the same
      // way X-Gw and x-gw count as one name, whose second value is added after the first instead
      // of replacing it.
      EXPECT_TRUE(values(got, "cookie").empty());
      EXPECT_EQ(values(got, "x-gw"), (std::vector<std::string>{"one", "two"}));
    }
    ASSERT_TRUE(tarn->waitForOutput("raw bytes)", 5s));
    if (!row.logTail.empty()) {
      EXPECT_NE(tarn->out().find(row.logTail), std::string::npos) << tarn->out();
    }
    closeSession(*tarn);
  }
}

} // namespace

namespace {

TEST_F(TarnSession, ForwardTimeoutIsTheFlagsAndZeroIsNone) {
  // The delay of 1500 ms lies well above the 300 ms limit and well below the relay's own 10 s from
  // the fixture. With no limit the late answer still gets through, and a 502 in the first row is
  // the forward timeout's doing.
  target_.setHandler([](const RecordedRequest&) {
    Reply rep;
    rep.delayBeforeHeaders = 1500ms; // a handler paused for a moment
    rep.body = "late";
    return rep;
  });
  struct Row {
    const char* timeout;
    int status;
  } rows[] = {{"300ms", 502}, {"0", 200}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.timeout);
    auto tarn = start("tunnel", {"--port", std::to_string(target_.port()), "--api-key", kSessionKey,
                                 "--inspector-port", "0", "--forward-timeout", row.timeout});
    ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->err();
    auto res = sendRequest("POST", bannerValue(tarn->out(), "Path URL") + "/slow", "x");
    ASSERT_TRUE(res.ok()) << res.error().text;
    EXPECT_EQ(res->status, row.status) << res->body;
    if (row.status == 502) {
      EXPECT_NE(res->body.find("timed out"), std::string::npos) << res->body;
      // The log line says it was tarn that gave up, not the target that answered 502.
      EXPECT_TRUE(tarn->waitForOutput("-> 502 (", 5s)) << tarn->out();
      // The client's own count: the limit at least, and later by as much as a loaded machine
      // takes to run the timer's handler (a second, now and then).
      const std::string out = tarn->out();
      // The matches are iterators into `out`, so that string must stay alive and unchanged until
      // both groups have been read.
      std::smatch took;
      ASSERT_TRUE(std::regex_search(
          out, took,
          std::regex(R"( raw bytes\) \[no answer: timed out after ([0-9]+) (ms|s)\]\n)")))
          << out;
      // The log may give the time in either unit, so it is brought to milliseconds: "312 ms"
      // becomes 312 and "1 s" becomes 1000.
      const long long ms = std::stoll(took[1].str()) * (took[2] == "s" ? 1000 : 1);
      // One clock tick is taken off the limit because the measured time may fall short by the
      // clock's granularity. There is no upper bound, as a busy machine can stretch it.
      EXPECT_GE(ms, (300ms - kClockTick).count()) << out;
    }
    closeSession(*tarn);
  }

  // Listed with its default, and a value that is not a duration is a flag error.
  auto help = runProcess(TARN_BINARY, {"tunnel", "-h"}, env(), 10s);
  EXPECT_NE(help.err.find("  -forward-timeout string\n    \tTime a forward to the local target "
                          "may take, e.g. 25s, 2m (0 = no limit) (default \"25s\")\n"),
            std::string::npos)
      << help.err;
  // A bare 25 has no unit and is refused, while the bare 0 in the rows above is accepted as "no
  // limit".
  auto bad = runProcess(TARN_BINARY, {"tunnel", "--forward-timeout", "25"}, env(), 10s);
  EXPECT_EQ(bad.exitStatus, 2);
  EXPECT_EQ(bad.err.rfind("invalid value \"25\" for flag -forward-timeout: parse error\n", 0), 0u)
      << bad.err;
}

} // namespace
