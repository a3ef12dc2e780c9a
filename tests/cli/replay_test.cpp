// tarn replay against a local target, no relay: filters, concurrency, and --compare as a
// regression test of a handler that changed.
#include <filesystem>
#include <fstream>
#include <regex>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/base.h"
#include "record/record.h"
#include "signature/signature.h"
#include "support/http_server.h"
#include "support/process.h"

using namespace std::chrono_literals;
using namespace tarn::testing;

namespace {

// Builds one recorded exchange; query and sessionName keep their defaults, and the routes test
// fills them in where it needs them.
tarn::record::Exchange exchange(std::string id, std::string method, std::string path,
                                std::string body, std::int64_t status, std::string answer) {
  tarn::record::Exchange ex;
  ex.id = std::move(id);
  ex.method = std::move(method);
  ex.path = std::move(path);
  // Must be set, since the tests reach the header list through -> and * without checking it first.
  ex.requestHeaders = tarn::record::HeaderLines{{"content-type", "application/json"}};
  ex.requestBody = std::move(body);
  ex.status = status;
  // The old date is never sent by the handlers here, so requests that --compare counts as same
  // also show that this header does not make a difference.
  ex.responseHeaders = {{"content-type", "application/json"}, {"date", "Mon, 01 Jan 2024"}};
  ex.responseBody = std::move(answer);
  ex.target = "http://127.0.0.1:1"; // never reached: every run names its --target
  return ex;
}

/// The handler as it was recorded: a status and a body per path.
Reply recordedAnswer(const RecordedRequest& r) {
  // These answers must agree with the exchanges written in SetUp; changing one side alone makes
  // --compare report differences. /created has no branch of its own and gets the final 201 with an
  // empty body.
  Reply rep;
  rep.headers = {{"Content-Type", "application/json"}};
  if (r.target == "/orders")
    rep.body = "{\"id\":\"ord_1\",\"total\":10}";
  else if (r.target == "/refunds")
    rep.body = "{\"ok\":true}";
  else if (r.target == "/ping")
    rep.body = "pong";
  else
    rep.status = 201;
  return rep;
}

class Replay : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name together keep the directories apart when several tests run
    // at the same time.
    dir_ = std::filesystem::temp_directory_path() /
           ("tarn-replay-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "rec.jsonl").string();
    // The stream is local, so it is flushed and closed when SetUp returns, before a test hands the
    // file to the program.
    std::ofstream out(file_);
    // The ids a to d and this order are what the tests below rely on when they filter, count and
    // compare.
    for (const auto& ex :
         {exchange("a", "POST", "/orders", "{\"n\":1}", 200, "{\"id\":\"ord_1\",\"total\":10}"),
          exchange("b", "POST", "/refunds", "{\"n\":2}", 200, "{\"ok\":true}"),
          exchange("c", "GET", "/ping", "", 200, "pong"),
          exchange("d", "POST", "/created", "{}", 201, "")})
      out << tarn::record::encodeLine(ex);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the program against target_ and appends the given flags. Tests that need another target,
  // an environment or --routes build their own argument list.
  ProcessResult replay(std::vector<std::string> extra) {
    std::vector<std::string> args = {"replay", file_, "--target", target_.url()};
    args.insert(args.end(), extra.begin(), extra.end());
    return runProcess(TARN_BINARY, args, {}, 60s);
  }

  // Gives the paths in the order they arrived, which with concurrency is not necessarily the order
  // in the file.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : target_.requests())
      out.push_back(r.target);
    return out;
  }

  std::filesystem::path dir_;
  std::string file_;
  // A new fixture is built for each test, so the request count starts at zero. Tests may swap the
  // handler with setHandler.
  HttpServer target_{recordedAnswer};
};

TEST_F(Replay, FiltersPickTheRequestsSentInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> sent;
  };
  // Sending follows the file, not the flags: asking for c and then a still sends /orders before
  // /ping. Values inside one flag are alternatives, while different flags must all match, so
  // "201,404" together with POST leaves only /created.
  const std::vector<Case> cases = {
      {"all, in order", {}, {"/orders", "/refunds", "/ping", "/created"}},
      {"by id", {"--only", "c", "--only", "a"}, {"/orders", "/ping"}},
      {"by method, any case", {"--method", "get"}, {"/ping"}},
      {"by path glob", {"--path", "/*s"}, {"/orders", "/refunds"}},
      {"by status class", {"--status", "2xx"}, {"/orders", "/refunds", "/ping", "/created"}},
      {"by status, and method", {"--status", "201,404", "--method", "POST"}, {"/created"}},
  };
  for (const auto& c : cases) {
    // A server per case, so the requests of one case cannot show up in the next.
    HttpServer fresh(recordedAnswer);
    std::vector<std::string> args = {"replay", file_, "--target", fresh.url()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = runProcess(TARN_BINARY, args, {}, 60s);
    EXPECT_EQ(r.exitStatus, 0) << c.name << r.err;
    std::vector<std::string> sent;
    for (const auto& req : fresh.requests())
      sent.push_back(req.target);
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'),
              static_cast<std::ptrdiff_t>(c.sent.size()))
        << c.name << ": one log line per request\n"
        << r.out;
  }
  // A filter that matches nothing is an error with status 1, whereas a malformed flag value, as in
  // the two checks after it, gives status 2.
  auto none = replay({"--only", "zzz"});
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_EQ(none.err,
            "Error: nothing to replay: no request in " + file_ + " matches the filters\n");
  EXPECT_EQ(replay({"--status", "abc"}).exitStatus, 2);
  EXPECT_EQ(replay({"--concurrency", "0"}).exitStatus, 2);
}

TEST_F(Replay, ConcurrencySendsEveryRequestOnce) {
  auto r = replay({"--concurrency", "4"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  auto sent = targets();
  // With four requests in flight the arrival order is not fixed, so the lists are compared sorted.
  // A request sent twice or left out would still show.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"/created", "/orders", "/ping", "/refunds"}));
}

TEST_F(Replay, CompareReportsExactlyTheRequestsAChangedHandlerAnswersDifferently) {
  // Two of the four answers change: /orders keeps its status and gets another id, /refunds keeps
  // its body and gets another status. That leaves c and d the same.
  target_.setHandler([](const RecordedRequest& r) {
    Reply rep = recordedAnswer(r);
    if (r.target == "/orders")
      rep.body = "{\"id\":\"ord_2\",\"total\":10}"; // a new id only
    if (r.target == "/refunds")
      rep.status = 500;
    return rep;
  });
  auto r = replay({"--compare"});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  // The offset counts from zero: {"id":"ord_ takes bytes 0 to 10, so the digit that changed from 1
  // to 2 is byte 11.
  EXPECT_NE(r.out.find("different: a POST /orders\n  body, first difference at byte 11: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("different: b POST /refunds\n  status: 200 -> 500\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("different: c"), std::string::npos);
  EXPECT_EQ(r.out.find("different: d"), std::string::npos);
  EXPECT_NE(r.out.find("\n2 same, 2 different\n"), std::string::npos) << r.out;

  // Ignoring the key makes request a count as same, but b still differs in its status, so the exit
  // status remains 1.
  auto ignoring = replay({"--compare", "--json-ignore", "id"});
  EXPECT_EQ(ignoring.exitStatus, 1);
  EXPECT_EQ(ignoring.out.find("different: a"), std::string::npos) << ignoring.out;
  EXPECT_NE(ignoring.out.find("\n3 same, 1 different\n"), std::string::npos) << ignoring.out;

  // Names the same field by path instead of by key. With b left out nothing differs, and the exit
  // status becomes 0.
  auto passing = replay({"--compare", "--json-ignore", "$.id", "--only", "a,c,d"});
  EXPECT_EQ(passing.exitStatus, 0) << passing.out;
  EXPECT_NE(passing.out.find("\n3 same, 0 different\n"), std::string::npos);

  auto machine = replay({"--compare", "--format", "json"});
  EXPECT_EQ(machine.exitStatus, 1);
  std::vector<boost::json::object> lines;
  std::istringstream in(machine.out);
  for (std::string line; std::getline(in, line);)
    lines.push_back(boost::json::parse(line).as_object());
  // One line for each of the four requests, one for each of the two differences, and the summary,
  // in that order; the indexes below depend on it.
  ASSERT_EQ(lines.size(), 4u + 2u + 1u) << machine.out;
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(lines[i]["type"].as_string(), "request");
  EXPECT_EQ(lines[4]["type"].as_string(), "difference");
  EXPECT_EQ(lines[4]["id"].as_string(), "a");
  auto status = lines[5]["differences"].as_array()[0].as_object();
  EXPECT_EQ(status["field"].as_string(), "status");
  EXPECT_EQ(status["recorded"].as_string(), "200");
  EXPECT_EQ(status["replayed"].as_string(), "500");
  EXPECT_EQ(lines[6]["type"].as_string(), "summary");
  EXPECT_EQ(lines[6]["same"].as_int64(), 2);
  EXPECT_EQ(lines[6]["different"].as_int64(), 2);
}

TEST_F(Replay, ResignReplacesAStaleSignatureWithOneMadeNow) {
  // The recording carries a signature made long ago; the handler checks it now.
  {
    auto ex = exchange("s", "POST", "/signed", "{\"paid\":true}", 200, "");
    ex.requestHeaders->emplace_back("Stripe-Signature", "t=1,v1=00");
    // Opening the file again truncates it, so this exchange replaces the four from SetUp and is
    // the only one replayed.
    std::ofstream(file_) << tarn::record::encodeLine(ex);
  }
  ProcessOptions env;
  // The flag names an environment variable rather than the secret itself, and the checks below
  // make sure the value appears in neither output stream.
  env.setEnv = {{"REPLAY_SECRET", "whsec_replay_test"}};
  auto r = runProcess(
      TARN_BINARY, {"replay", file_, "--target", target_.url(), "--resign", "stripe:REPLAY_SECRET"},
      env, 60s);
  // The handler answers 201 where the recording says 200. Without --compare that is no failure.
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  ASSERT_EQ(target_.requestCount(), 1u);
  const auto got = target_.requests()[0];
  EXPECT_EQ(got.count("stripe-signature"), 1u) << "replaced, not added";
  EXPECT_EQ(r.out.find("whsec_replay_test"), std::string::npos);
  EXPECT_EQ(r.err.find("whsec_replay_test"), std::string::npos);

  auto scheme = tarn::signature::parseScheme("stripe");
  ASSERT_TRUE(scheme);
  auto secret = tarn::signature::Secret::parse(*scheme, "whsec_replay_test");
  ASSERT_TRUE(secret);
  // Checks what the target really received, header and raw body together, against the current
  // time. The recorded t=1 lies one second after the start of 1970, so the old signature could not
  // pass as one made now.
  tarn::IncomingRequest req;
  req.Headers = tarn::HeaderMap{{"stripe-signature", *got.header("stripe-signature")}};
  req.RawBody = got.body;
  const auto verdict =
      tarn::signature::verify(req, *scheme, *secret, std::chrono::system_clock::now());
  EXPECT_EQ(verdict.outcome, tarn::signature::Outcome::Valid) << verdict.checked;

  // A variable that is not set stops the run before anything is sent, and the message names the
  // variable. The count of 1 further down is the request from the first run.
  auto unset = runProcess(
      TARN_BINARY, {"replay", file_, "--target", target_.url(), "--resign", "stripe:NOT_SET_29"},
      {}, 30s);
  EXPECT_EQ(unset.exitStatus, 1);
  EXPECT_NE(unset.err.find("NOT_SET_29"), std::string::npos) << unset.err;
  EXPECT_EQ(target_.requestCount(), 1u) << "nothing sent without a key";
  // Without a colon the value cannot be split into scheme and variable, which is a usage error and
  // so gives status 2.
  EXPECT_EQ(runProcess(TARN_BINARY, {"replay", file_, "--resign", "nocolon"}, {}, 30s).exitStatus,
            2);
}

// --routes: each request goes where the first matching route of its session says, with the
// route's path rewrite; a mock route answers without sending, an unmatched request gets 502.
TEST_F(Replay, RoutesOfTheProjectFileSayWhereEachRequestGoes) {
  // The two servers answer with different statuses, so the log line tells which of them was
  // reached.
  HttpServer stripe([](const RecordedRequest&) { return Reply{201, "", {}, "stripe"}; });
  HttpServer github([](const RecordedRequest&) { return Reply{202, "", {}, "github"}; });
  const std::string project = (dir_ / "tarn.toml").string();
  // The ports are known only at run time, so the raw string is interrupted to insert the URLs. The
  // second tunnel makes the choice of session ambiguous for a request that names none; its own
  // target is not used.
  std::ofstream(project) << R"(
[[tunnel]]
name = "shop"

[[tunnel.route]]
path = "/stripe/"
target = ")" + stripe.url() + R"("
strip-prefix = "/stripe"
add-prefix = "/hooks"

[[tunnel.route]]
name = "github"
header = "X-GitHub-Event: push"
target = ")" + github.url() + R"("

[[tunnel.route]]
path = "/health"
status = 200
body = "ok"

[[tunnel]]
name = "mail"
target = "http://127.0.0.1:1"
)";
  auto recorded = [](std::string id, std::string method, std::string path, std::string query,
                     tarn::record::HeaderLines headers, std::string body, std::string session) {
    auto ex = exchange(std::move(id), std::move(method), std::move(path), std::move(body), 200, "");
    ex.query = std::move(query);
    ex.requestHeaders = std::move(headers);
    ex.sessionName = std::move(session);
    return ex;
  };
  // The length 8 is given because the body of a starts with NUL, which would otherwise end the
  // string. Its literal is split after \xff because the b of "bin" would be read as another hex
  // digit. Of the rest, b matches by header, c is answered by the mock route, d matches no route,
  // and e names no session.
  const std::vector<tarn::record::Exchange> exchanges = {
      recorded("a", "POST", "/stripe/evt", "x=1&y=%20",
               {{"Content-Type", "application/octet-stream"}, {"Stripe-Signature", "t=1,v1=00"}},
               std::string("\x00\x01\xff"
                           "bin\r\n",
                           8),
               "shop"),
      recorded("b", "POST", "/gh", "", {{"X-GitHub-Event", "push"}, {"X-Trace", "b"}},
               "{\"ref\":\"main\"}", "shop"),
      recorded("c", "GET", "/health", "", {}, "", "shop"),
      recorded("d", "POST", "/nowhere", "", {}, "{}", "shop"),
      recorded("e", "POST", "/stripe/late", "", {{"X-Order", "2"}}, "late", ""),
  };
  {
    // Replaces the recording from SetUp. The block closes the stream, so the file is complete
    // before the first run.
    std::ofstream out(file_);
    for (const auto& ex : exchanges)
      out << tarn::record::encodeLine(ex);
  }
  // Passes no --target, since that flag is refused together with --routes.
  auto run = [&](std::vector<std::string> flags) {
    std::vector<std::string> args = {"replay", file_, "--routes", "--file", project};
    args.insert(args.end(), flags.begin(), flags.end());
    return runProcess(TARN_BINARY, args, {}, 60s);
  };
  // Every recorded header line reaches the target in order, as recorded (others may be added).
  auto expectSent = [](const RecordedRequest& got, const tarn::record::Exchange& ex,
                       const std::string& target) {
    EXPECT_EQ(got.method, ex.method) << ex.id;
    EXPECT_EQ(got.target, target) << ex.id;
    EXPECT_EQ(got.body, ex.requestBody.view()) << ex.id;
    // The position carries over from one recorded line to the next, so a header that arrives
    // before its predecessor is not found. Added headers in between are skipped.
    std::size_t at = 0;
    for (const auto& line : *ex.requestHeaders) {
      auto same = [&](const std::pair<std::string, std::string>& h) {
        return tarn::equalsIgnoreCase(h.first, line.first) && h.second == line.second;
      };
      while (at < got.headers.size() && !same(got.headers[at]))
        ++at;
      EXPECT_LT(at, got.headers.size()) << ex.id << ": " << line.first << " in order";
    }
  };

  auto r = run({"--only", "a,b,c"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  ASSERT_EQ(stripe.requestCount(), 1u) << r.out;
  ASSERT_EQ(github.requestCount(), 1u) << r.out;
  // The prefix is stripped and the new one put in front: /stripe/evt becomes /evt and then
  // /hooks/evt. The query is kept as recorded, with %20 still encoded.
  expectSent(stripe.requests()[0], exchanges[0], "/hooks/evt?x=1&y=%20");
  // This route has neither strip-prefix nor add-prefix, so the path arrives unchanged.
  expectSent(github.requests()[0], exchanges[1], "/gh");
  // The mock answer gets a log line too: two requests were sent, but three lines are expected.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << "one log line each\n" << r.out;
  // The label is the route's name where it has one; the health route has none and is shown by its
  // path.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("POST +/gh +-> 202 .*\\[route: github\\]")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("GET +/health +-> 200 .*\\[route: /health\\]")))
      << "answered locally\n"
      << r.out;

  // The mock answer counts in --compare like a sent one.
  auto compared = run({"--only", "c", "--compare"});
  EXPECT_TRUE(compared.out.find("\n1 same, 0 different\n") != std::string::npos ||
              compared.out.find("\n0 same, 1 different\n") != std::string::npos)
      << compared.out;

  // No server is involved, yet the request gets its log line with 502, a notice on the error
  // stream and a failing exit status.
  auto unmatched = run({"--only", "d"});
  EXPECT_EQ(unmatched.exitStatus, 1);
  EXPECT_TRUE(
      std::regex_search(unmatched.out, std::regex("POST +/nowhere +-> 502 .*no route matched")))
      << unmatched.out;
  EXPECT_NE(unmatched.err.find("[tarn] No route matched POST /nowhere: answered 502"),
            std::string::npos)
      << unmatched.err;

  // --session chooses for a request that does not say its own.
  auto named = run({"--only", "e", "--session", "shop"});
  EXPECT_EQ(named.exitStatus, 0) << named.err;
  // The second request is e, after a in the first run; /stripe/late is rewritten by the same route
  // to /hooks/late.
  ASSERT_EQ(stripe.requestCount(), 2u);
  expectSent(stripe.requests()[1], exchanges[4], "/hooks/late");
  EXPECT_EQ(github.requestCount(), 1u);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 marks flags that do not go together; status 1 marks a run that fails over the project
  // file or the choice of session.
  const std::vector<Case> errors = {
      {"no session can be chosen",
       {"replay", file_, "--routes", "--file", project, "--only", "e"},
       1,
       "Error: request e does not say its session and " + project +
           " has 2; pass --session NAME\n"},
      {"an unknown --session",
       {"replay", file_, "--routes", "--file", project, "--session", "ci"},
       1,
       "Error: no session \"ci\" in " + project + " (it has shop, mail)\n"},
      {"--routes with --target",
       {"replay", file_, "--routes", "--file", project, "--target", stripe.url()},
       2,
       "flags -routes and -target cannot be used together"},
      {"--session without --routes",
       {"replay", file_, "--target", stripe.url(), "--session", "shop"},
       2,
       "flag -session is used with -routes only"},
      {"no project file",
       {"replay", file_, "--routes", "--file", (dir_ / "none.toml").string()},
       1,
       "Error: " + (dir_ / "none.toml").string()},
  };
  for (const auto& c : errors) {
    auto e = runProcess(TARN_BINARY, c.args, {}, 30s);
    EXPECT_EQ(e.exitStatus, c.status) << c.name << "\n" << e.err;
    // Searching backwards from position 0 can match only at the very start, so err is a prefix and
    // further output after it is allowed.
    EXPECT_EQ(e.err.rfind(c.err, 0), 0u) << c.name << "\n" << e.err;
  }
  EXPECT_EQ(stripe.requestCount(), 2u) << "nothing sent after an error";
  EXPECT_EQ(github.requestCount(), 1u);
}

TEST_F(Replay, FileErrorsAndAnUnreachableTargetFail) {
  auto missing = runProcess(TARN_BINARY, {"replay", (dir_ / "none").string()}, {}, 30s);
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err, "Error: " + (dir_ / "none").string() + ": No such file or directory\n");
  // A missing FILE argument gives status 1, unlike the malformed flag values above, which give 2.
  auto noFile = runProcess(TARN_BINARY, {"replay"}, {}, 30s);
  EXPECT_EQ(noFile.exitStatus, 1);
  EXPECT_EQ(noFile.err,
            "Error: a recording or HAR file is required. Usage: tarn replay FILE [flags]\n");
  // The recorded target (port 1) answers nobody: 502 lines, status 1.
  auto unreachable = runProcess(TARN_BINARY, {"replay", file_, "--only", "c"}, {}, 60s);
  EXPECT_EQ(unreachable.exitStatus, 1);
  EXPECT_NE(unreachable.out.find(" -> 502 ("), std::string::npos) << unreachable.out;
}

} // namespace
