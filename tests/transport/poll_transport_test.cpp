// The long-poll transport against the in-process stand-in relay, over real HTTP on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>

#include "http/http.h"
#include "relay/relay.h"
#include "support/http_server.h"
#include "support/transport_fixture.h"
#include "support/tunnel_helpers.h"
#include "transport/detail.h"

namespace tarn::transport {
namespace {

using namespace std::chrono_literals;
using tarn::testing::eventually;

// This key registers almost all sessions here. SetUp also accepts "key-two", which owns the
// reserved subdomain "theirs", so the tests can play two workspaces against each other.
constexpr const char* kKey = "key-one";

/// An answer with `status` and nothing else: no header map (sent as null), no body.
ForwardResult bare(const IncomingRequest& in, int status = 200) {
  ForwardResult r;
  r.RequestID = in.RequestID;
  r.StatusCode = status;
  return r;
}

// Each test gets a fresh relay from SetUp. A test that loops over cases shares that relay and the
// recorded reports between them, so it closes its transport at the end of a pass and clears
// reports_ where it checks them.
class PollTest : public tarn::testing::TransportTest {
protected:
  void SetUp() override {
    relay::RelayConfig cfg;
    cfg.hub.apiKeys = {kKey, "key-two"};
    // Registering "theirs" with kKey is refused with 409, while "key-two" gets it as a static
    // subdomain. RelayRefusalsEndTheCascade checks both sides.
    cfg.hub.reserved = {{"theirs", "key-two"}};
    cfg.hub.sources = {{"src_1", ""}};
    cfg.relayTimeout = 5s;
    startRelay(cfg);
  }

  // Without a handler the tunnel echoes: status 200, an empty but present header map, and the
  // request body as the answer. Tests rely on this when they compare the answer's body with what
  // they sent.
  Options options(std::function<ForwardResult(IncomingRequest)> onRequest = nullptr) {
    Options o = tunnelOptions(kKey, "mine");
    if (!onRequest)
      onRequest = [](IncomingRequest in) {
        ForwardResult r;
        r.RequestID = in.RequestID;
        r.StatusCode = 200;
        r.Headers = HeaderMap{};
        r.RawBody = in.RawBody;
        return r;
      };
    // The handler moves into the options and lives as long as they do. The tests' lambdas capture
    // locals by reference, so those locals must be declared before the transport and outlive its
    // poll task.
    o.OnRequest = [f = std::move(onRequest)](const Context&, IncomingRequest in) {
      return f(std::move(in));
    };
    return o;
  }

  // Goes straight to the long-poll transport, without the fallback of ConnectWithFallback, and
  // with shortened timings. Tests that need other timings call connectPollWith themselves.
  Result<TransportPtr> connect(const Options& o, const Context& ctx = Context::background()) {
    return detail::connectPollWith(ctx, o, tarn::testing::fastPollTimings());
  }

  /// Sends one request to the public ingress and returns the answer.
  Result<http::Response> send(const std::string& pathAndQuery, std::string body = "",
                              http::HeaderList headers = {}, std::string method = "POST") {
    return tarn::testing::sendRequest(method, relay_->ingressUrl() + pathAndQuery, body,
                                      std::move(headers));
  }

  // Counts logged API request lines that contain the needle. A bare "/next" counts the polls of
  // every session so far; put the session id in front, as in sid + "/next", to count one session
  // only.
  std::size_t countApi(const std::string& needle) {
    std::size_t n = 0;
    for (const std::string& line : relay_->apiRequests())
      n += line.find(needle) != std::string::npos;
    return n;
  }
};

// Registration runs either against the relay's own logic or against a canned reply. A refusal must
// carry the status and the body word for word, whereas a 200 that cannot be parsed must give an
// error without that HTTP prefix.
TEST_F(PollTest, RegisterOutcomes) {
  struct Case {
    const char* name;
    std::optional<relay::CannedReply> reply; // nullopt: the relay's own answer
    std::string key;
    bool ok;
    std::string error; // exact, or a required part when `partial`
    bool partial = false;
  };
  const std::vector<Case> cases = {
      {"relay accepts", std::nullopt, kKey, true, ""},
      {"201 naming another transport",
       relay::CannedReply{201, R"({"sessionId":"s-9","transport":"grpc","isStatic":true,"x":1})"},
       kKey, true, ""},
      {"409 with its body", relay::CannedReply{409, R"({"error":"busy"})"}, kKey, false,
       R"(HTTP poll register failed (HTTP 409): {"error":"busy"})"},
      {"refused key", std::nullopt, "wrong", false,
       R"(HTTP poll register failed (HTTP 401): {"error":"invalid or revoked api key"})"},
      {"200 that is not JSON", relay::CannedReply{200, "<html>hi</html>", "text/html"}, kKey, false,
       "", true},
      {"200 with a wrongly typed field", relay::CannedReply{200, R"({"sessionId":5})"}, kKey, false,
       "sessionId", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The canned reply is armed just before connecting and is meant for that one registration.
    // Cases without one reach the relay's real key check, which is how the wrong key gets its 401.
    if (c.reply)
      relay_->hub().armFaults([&](relay::Faults& f) { f.nextPollRegisterReply = c.reply; });
    Options o = options();
    o.APIKey = c.key;
    Result<TransportPtr> t = connect(o);
    ASSERT_EQ(t.ok(), c.ok) << (t.ok() ? "" : t.error().text);
    if (!c.ok) {
      if (c.partial) {
        EXPECT_FALSE(t.error().text.empty());
        // The reply had status 200, so the error must describe the parsing problem and not look
        // like a refusal by status.
        EXPECT_EQ(t.error().text.find("HTTP poll register failed"), std::string::npos);
        EXPECT_NE(t.error().text.find(c.error), std::string::npos) << t.error().text;
      } else {
        EXPECT_EQ(t.error().text, c.error);
      }
      continue;
    }
    SessionInfo s = (*t)->Session();
    // The transport states its own name. The canned 201 says "grpc", and that must not leak into
    // the session, though the id and the static flag are taken from the same reply.
    EXPECT_EQ(s.Transport, "http-poll");
    if (c.reply) {
      EXPECT_EQ(s.SessionID, "s-9");
      EXPECT_TRUE(s.IsStatic);
    } else {
      // The relay saw every field of the registration body.
      relay::SessionPtr rs = relay_->hub().find(s.SessionID);
      ASSERT_TRUE(rs);
      EXPECT_EQ(rs->record().subdomain, "mine");
      EXPECT_EQ(rs->record().mode, "tunnel");
      EXPECT_EQ(rs->record().localTarget, "http://127.0.0.1:3000");
      EXPECT_EQ(s.Subdomain, "mine");
      // The path form of the public URL is the ingress address plus /t/ and the subdomain, the
      // same form that the tests pass to send().
      EXPECT_EQ(s.PathURL, relay_->ingressUrl() + "/t/mine");
      EXPECT_FALSE(s.IsStatic);
    }
    (void)(*t)->Close();
  }
}

TEST_F(PollTest, RelayRefusalsEndTheCascade) {
  struct Case {
    const char* name;
    // Runs right before the connection attempt, so a case can alter the options or arm a fault
    // that the very next registration meets.
    std::function<void(Options&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"subdomain reserved by another key", [](Options& o) { o.Subdomain = "theirs"; },
       R"(HTTP poll register failed (HTTP 409): {"error":"subdomain \"theirs\" is reserved by another workspace"})"},
      {"unknown source",
       [](Options& o) {
         o.Mode = "listen";
         o.Subdomain = "";
         o.SourceID = "src_404";
       },
       R"(HTTP poll register failed (HTTP 404): {"error":"inbound source \"src_404\" not found"})"},
      {"injected refusal",
       [this](Options&) {
         relay_->hub().armFaults([](relay::Faults& f) {
           f.failNextRegistration = relay::Refusal{403, "Unauthorized workspace"};
         });
       },
       R"(HTTP poll register failed (HTTP 403): {"error":"Unauthorized workspace"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = options();
    c.change(o);
    // Goes through the public entry point with polling preferred, so the check covers how the
    // fallback logic passes a refusal on, not just the poll transport itself.
    o.Preference = "poll";
    Result<TransportPtr> t = ConnectWithFallback(Context::background(), o);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text, c.error); // unchanged: not wrapped in the joined error
  }
  // The reserved name's owner gets it as a static subdomain.
  Options owner = options();
  owner.APIKey = "key-two";
  owner.Subdomain = "theirs";
  Result<TransportPtr> t = connect(owner);
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_TRUE((*t)->Session().IsStatic);
  (void)(*t)->Close();
}

TEST_F(PollTest, RegisterWithTheRelayDownFails) {
  Options o = options();
  relay_.reset(); // nothing listens on that port any more
  Result<TransportPtr> t = connect(o);
  ASSERT_FALSE(t.ok());
  // A relay that cannot be reached has not refused anything. The error must stay distinguishable
  // from the 4xx answers, which end the cascade unchanged.
  EXPECT_FALSE(isRelayRefusal(t.error())) << t.error().text;
}

TEST_F(PollTest, RelaysBinaryRequestAndAnswerByteForByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i)
    bytes.push_back(static_cast<char>(i));
  // The explicit length 4 is needed because the literal starts with a NUL, where a plain C string
  // would end. The answer is thus 256 + 4 = 260 bytes, with NUL, CR, LF and 0xff after the full
  // byte range.
  const std::string answer = bytes + std::string("\0\r\n\xff", 4);
  // The handler fills the list on the transport's side while the test thread reads it, so both
  // take this lock.
  std::mutex seenMu;
  std::vector<IncomingRequest> seen;
  Options o = options([&](IncomingRequest in) {
    {
      std::lock_guard lock(seenMu);
      seen.push_back(in);
    }
    ForwardResult r;
    r.RequestID = in.RequestID;
    // An unusual status shows that the handler's own value reaches the caller; a default of 200
    // would go unnoticed.
    r.StatusCode = 207;
    r.Headers = HeaderMap{{"x-local", "yes"}, {"content-type", "application/x-bin"}};
    r.RawBody = answer;
    r.LatencyMs = 7;
    return r;
  });
  Result<TransportPtr> t = connect(o);
  ASSERT_TRUE(t.ok()) << t.error().text;

  struct Case {
    const char* name;
    std::string url;
    http::HeaderList headers;
    std::string wantPath;
  };
  // Both forms must reach the same tunnel. The path form names it in the URL, and /t/mine is cut
  // off before forwarding; the host form names it in the Host header, and the path stays whole.
  // Either way %20 and %2F must arrive still encoded.
  const std::vector<Case> cases = {
      {"path form", "/t/mine/hooks/a%20b?x=1&y=%2F", {{"X-Sig", "abc"}}, "/hooks/a%20b"},
      {"host form",
       "/deep/path?x=1&y=%2F",
       {{"Host", "mine.localhost:" + std::to_string(relay_->ingressPort())}, {"X-Sig", "abc"}},
       "/deep/path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<http::Response> res = send(c.url, bytes, c.headers);
    ASSERT_TRUE(res.ok()) << res.error().text;
    EXPECT_EQ(res->status, 207);
    EXPECT_EQ(res->body, answer);
    bool local = false;
    for (auto& [k, v] : res->headers)
      local |= (k == "x-local" && v == "yes");
    EXPECT_TRUE(local);

    std::lock_guard lock(seenMu);
    ASSERT_FALSE(seen.empty());
    // The last entry belongs to this pass, since send() returns only once the request has been
    // answered.
    const IncomingRequest& in = seen.back();
    EXPECT_EQ(in.Method, "POST");
    EXPECT_EQ(in.Path, c.wantPath);
    EXPECT_EQ(in.QueryString, "x=1&y=%2F");
    EXPECT_EQ(in.RawBody, bytes);
    ASSERT_TRUE(in.Headers);
    EXPECT_EQ(in.Headers->at("X-Sig"), "abc");
    EXPECT_FALSE(in.RequestID.empty());
  }
  (void)(*t)->Close();
}

TEST_F(PollTest, ListenSessionIsReachedThroughItsSource) {
  std::promise<IncomingRequest> got;
  Options o = options([&](IncomingRequest in) {
    // A promise can be set only once, and a second call throws. The test therefore sends exactly
    // one request through this handler.
    got.set_value(in);
    return bare(in, 204); // no header map: sent as null
  });
  o.Mode = "listen";
  // A listen session has no subdomain and is found by its source id. The ingress path /s/src_1/in
  // is split into the source and the forwarded path "/in".
  o.Subdomain = "";
  o.SourceID = "src_1";
  Result<TransportPtr> t = connect(o);
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_EQ((*t)->Session().SourceID, "src_1");
  Result<http::Response> res = send("/s/src_1/in", "{}");
  ASSERT_TRUE(res.ok()) << res.error().text;
  EXPECT_EQ(res->status, 204);
  IncomingRequest in = got.get_future().get();
  EXPECT_EQ(in.SourceID, "src_1");
  EXPECT_EQ(in.Path, "/in");
  EXPECT_FALSE(in.SignatureStatus.empty());
  (void)(*t)->Close();
}

// The first request blocks the handler, and with it the poll loop, while three more pile up at the
// relay. Once it is released, the relay's request log shows how the batch was fetched and
// answered.
TEST_F(PollTest, BatchIsForwardedInOrderBeforeTheNextPoll) {
  std::mutex m;
  std::vector<std::string> order;
  std::atomic<bool> release{false};
  Options o = options([&](IncomingRequest in) {
    {
      std::lock_guard lock(m);
      order.push_back(in.RawBody.str());
    }
    // The first request holds the poll task until three more are queued at the relay.
    if (in.RawBody == "warm-up")
      eventually([&] { return release.load(); });
    ForwardResult r;
    r.RequestID = in.RequestID;
    r.StatusCode = 200;
    r.Headers = HeaderMap{};
    r.RawBody = "answer to " + in.RawBody.str();
    return r;
  });
  Result<TransportPtr> t = connect(o);
  ASSERT_TRUE(t.ok()) << t.error().text;
  const std::string sid = (*t)->Session().SessionID;
  relay::SessionPtr rs = relay_->hub().find(sid);
  ASSERT_TRUE(rs);

  // Each send blocks until its answer arrives, so the senders need threads of their own; sending
  // from the test thread would wait on a handler that only the test can release.
  auto warm = std::async(std::launch::async, [&] { return send("/t/mine/", "warm-up"); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return !order.empty();
  }));
  std::vector<std::future<Result<http::Response>>> senders;
  for (const std::string name : {"one", "two", "three"}) {
    // Waiting for the queue to grow by one before starting the next sender fixes the arrival
    // order. Without it the three threads could reach the relay in any order and the comparison
    // below would be random.
    const std::size_t before = rs->queued();
    senders.push_back(std::async(std::launch::async, [&, name] { return send("/t/mine/", name); }));
    ASSERT_TRUE(eventually([&] { return rs->queued() == before + 1; })); // keeps them in order
  }
  // Taken while the handler is still held, so the entries from this index on are those caused by
  // the release. The check reads exactly six of them.
  const std::size_t logBefore = relay_->apiRequests().size();
  release = true;

  ASSERT_TRUE(warm.get().ok());
  const std::vector<std::string> names = {"one", "two", "three"};
  for (std::size_t i = 0; i < senders.size(); ++i) {
    Result<http::Response> res = senders[i].get();
    ASSERT_TRUE(res.ok()) << res.error().text;
    EXPECT_EQ(res->body, "answer to " + names[i]);
  }
  {
    std::lock_guard lock(m);
    EXPECT_EQ(order, (std::vector<std::string>{"warm-up", "one", "two", "three"}));
  }
  // After the warm-up's answer: one poll brought all three, each answered before the next poll.
  ASSERT_TRUE(eventually([&] { return relay_->apiRequests().size() >= logBefore + 6; }));
  std::vector<std::string> log = relay_->apiRequests();
  // A line that is neither a respond nor a poll is kept whole, so a failed comparison shows the
  // unexpected request itself.
  std::vector<std::string> kinds;
  for (std::size_t i = logBefore; i < logBefore + 6; ++i)
    kinds.push_back(log[i].find("/respond") != std::string::npos ? "respond"
                    : log[i].find("/next") != std::string::npos  ? "next"
                                                                 : log[i]);
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"respond", "next", "respond", "respond", "respond", "next"}));
  (void)(*t)->Close();
}

// Of the replies tried, 401 and 404 end the session with one report and no further polls. The
// others, including a 403 and malformed bodies, must leave the session alive and able to carry a
// request.
TEST_F(PollTest, PollRepliesThatEndOrDoNotEndTheSession) {
  struct Case {
    const char* name;
    relay::CannedReply reply;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"401", {401, R"({"error":"unauthorized"})"}, true},
      {"404", {404, "gone", "text/plain"}, true},
      {"403", {403, R"({"error":"forbidden"})"}, false},
      {"500 html", {500, "<html>oops</html>", "text/html"}, false},
      {"204 empty", {204, ""}, false},
      {"200 without requests", {200, "{}"}, false},
      {"200 with a wrongly typed request", {200, R"({"requests":[{"headers":{"a":1}}]})"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reports from an earlier case would break the exact counts below, since the loop shares one
    // fixture.
    reports_.clear();
    std::atomic<int> forwarded{0};
    Options o = options([&](IncomingRequest in) {
      ++forwarded;
      return bare(in);
    });
    Result<TransportPtr> t = connect(o);
    ASSERT_TRUE(t.ok()) << t.error().text;
    // Armed after connecting, so the session is already registered. The count of 1 limits the
    // fault to a single poll, and the relay's normal answers follow.
    relay_->hub().armFaults([&](relay::Faults& f) {
      f.pollFail = c.reply;
      f.pollFailCount = 1;
    });
    if (c.ends) {
      ASSERT_TRUE(eventually([&] { return disconnects().size() == 1; }));
      EXPECT_EQ(disconnects()[0],
                "poll session ended (HTTP " + std::to_string(c.reply.status) + ")");
      const std::size_t polls = countApi("/next");
      // Longer than the 300 ms for which the fast timings ask the relay to hold a poll, so a loop
      // that was still running would have shown up in the log by then.
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(countApi("/next"), polls) << "polling must stop";
      EXPECT_EQ(disconnects().size(), 1u);
      // The relay has ended the session: it is not told so again.
      const std::size_t notices = countApi("/disconnect");
      (void)(*t)->Close();
      EXPECT_EQ(countApi("/disconnect"), notices);
    } else {
      // Polling goes on: a request still gets through.
      Result<http::Response> res = send("/t/mine/x", "b");
      ASSERT_TRUE(res.ok()) << res.error().text;
      EXPECT_EQ(res->status, 200);
      // Just the request sent above may reach the handler. For the wrongly typed batch this also
      // proves that the malformed entry was not forwarded.
      EXPECT_EQ(forwarded.load(), 1);
      EXPECT_TRUE(disconnects().empty());
    }
    (void)(*t)->Close();
  }
}

// A relay or proxy that answers Next at once with an error page must not be asked again at
// once, forever: the pause starts at the retry delay and grows to its bound; the first bad
// answer of a run is logged once, and a good answer ends the run.
TEST_F(PollTest, BadNextAnswersAreRetriedWithGrowingPause) {
  Options o = options();
  std::vector<std::string> logs;
  std::mutex logMu;
  o.OnLog = [&](const std::string& line) {
    // Log lines can arrive from the poll task while the test is still running, so the list is
    // guarded.
    std::lock_guard lk(logMu);
    logs.push_back(line);
  };
  detail::PollTimings t = tarn::testing::fastPollTimings();
  t.retryDelay = 100ms;
  t.badReplyDelayMax = 400ms;
  Result<TransportPtr> tr = detail::connectPollWith(Context::background(), o, t);
  ASSERT_TRUE(tr.ok()) << tr.error().text;
  relay_->hub().armFaults([](relay::Faults& f) {
    f.pollFail = {500, "<html>error</html>", "text/html"};
    f.pollFailCount = 6;
  });
  // The fault counter reaches zero when the sixth bad answer is handed out, so five pauses lie
  // between this point and the end of the wait. The 20 ms taken off the bound allow for timer
  // slack.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        int left = 0;
        // The callback sees the live fault settings, so arming also serves to read the remaining
        // count without changing it.
        relay_->hub().armFaults([&](relay::Faults& f) { left = f.pollFailCount; });
        return left == 0;
      },
      10s));
  // Pauses after the first five bad answers: 100 + 200 + 400 + 400 + 400 ms at least.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms - 20ms);
  // After the run the tunnel still carries requests.
  auto res = send("/t/mine/after", "x");
  ASSERT_TRUE(res.ok()) << res.error().text;
  EXPECT_EQ(res->status, 200);
  (void)(*tr)->Close();
  std::lock_guard lk(logMu);
  // Six bad answers leave a single line, and the good polls and the close that follow add none.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("HTTP 500"), std::string::npos) << logs[0];
}

// "No request waiting": an empty 2xx answer is an empty batch, polled again at once, with
// no back-off and no status line.
TEST_F(PollTest, EmptySuccessfulNextIsPolledAgainAtOnce) {
  for (int status : {204, 200}) {
    SCOPED_TRACE(status);
    reports_.clear();
    detail::PollTimings t = tarn::testing::fastPollTimings();
    t.retryDelay = 3s; // six bad answers would take well over 10 s
    // If empty answers were treated as bad, a doubling pause capped here would give 3 + 5 + 5 + 5
    // + 5 = 23 s between six polls, far past the 10 s limit of the wait below.
    t.badReplyDelayMax = 5s;
    Result<TransportPtr> tr = detail::connectPollWith(Context::background(), options(), t);
    ASSERT_TRUE(tr.ok()) << tr.error().text;
    relay_->hub().armFaults([&](relay::Faults& f) {
      f.pollFail = {status, ""};
      f.pollFailCount = 6;
    });
    EXPECT_TRUE(eventually(
        [&] {
          int left = 0;
          relay_->hub().armFaults([&](relay::Faults& f) { left = f.pollFailCount; });
          return left == 0;
        },
        10s));
    auto res = send("/t/mine/after", "x");
    ASSERT_TRUE(res.ok()) << res.error().text;
    EXPECT_EQ(res->status, 200);
    (void)(*tr)->Close();
    // Read after Close, so the check also covers lines that shutting down might have added.
    EXPECT_TRUE(logs().empty()) << logs()[0];
  }
}

/// A scripted long-poll relay: registration succeeds; Next and Respond answer as the test
/// says.
class ScriptedPollRelay {
public:
  // Set these before a transport connects: the server's threads read them without a lock. An unset
  // one falls back to an empty JSON object, which as a poll answer means no requests.
  std::function<tarn::testing::Reply(const tarn::testing::RecordedRequest&)> next, respond;

  // The handler captures this, so the object must stay where it was built. Register and respond
  // are matched at the end of the target, but next is searched for inside it because a query
  // string such as ?waitMs=300 follows.
  ScriptedPollRelay()
      : server_({.threads = 4}, [this](const tarn::testing::RecordedRequest& r) {
          tarn::testing::Reply rep;
          if (r.target.ends_with("/register")) {
            rep.body = R"({"sessionId":"s1","subdomain":"mine"})";
          } else if (r.target.find("/next") != std::string::npos && next) {
            rep = next(r);
          } else if (r.target.ends_with("/respond") && respond) {
            rep = respond(r);
          } else {
            rep.body = "{}";
          }
          return rep;
        }) {}

  std::string url() const { return server_.url(); }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests())
      n += r.target.find(needle) != std::string::npos;
    return n;
  }

private:
  // Declared last, so it is built after the callbacks and destroyed before them; its handler never
  // sees them gone.
  tarn::testing::HttpServer server_;
};

// Ctrl+C while the relay is sending a Next answer: the body cut short is not a bad answer.
TEST_F(PollTest, NextCutShortByCloseIsNoBadAnswer) {
  ScriptedPollRelay fake;
  fake.next = [](const tarn::testing::RecordedRequest&) {
    tarn::testing::Reply rep;
    rep.body = R"({"requests":[{"requestId":"r1","method":"POST","path":"/x"}]})";
    // Only the first five bytes of the JSON go out before the stall, so Close comes while the
    // client is still reading an incomplete body.
    rep.stallAfter = 5;
    rep.stall = 5s;
    return rep;
  };
  Options o = options();
  o.ServerURL = fake.url();
  Result<TransportPtr> t = connect(o);
  ASSERT_TRUE(t.ok()) << t.error().text;
  ASSERT_TRUE(eventually([&] { return fake.count("/next") >= 1; }));
  std::this_thread::sleep_for(200ms); // the first bytes of the body are in
  (void)(*t)->Close();
  // Destroying the transport joins the poll task, so nothing can be logged after the checks that
  // follow.
  t->reset();
  EXPECT_TRUE(logs().empty()) << logs()[0];
  EXPECT_TRUE(disconnects().empty());
}

// The local answer was logged with its status; when the relay does not take it, a status
// line names the request.
TEST_F(PollTest, FailedRespondIsReportedNamingTheRequest) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    reports_.clear();
    ScriptedPollRelay fake;
    std::atomic<bool> served{false};
    fake.next = [&](const tarn::testing::RecordedRequest&) {
      tarn::testing::Reply rep;
      // The exchange hands the request out on the first poll only. A repeated delivery would
      // produce further failed answers and break the count of one line.
      if (!served.exchange(true)) {
        rep.body = R"({"requests":[{"requestId":"r1","method":"POST","path":"/hooks"}]})";
      } else {
        // An empty answer is polled again at once, so without this delay the transport and the
        // scripted relay would spin for the rest of the case.
        rep.delayBeforeHeaders = 100ms;
        rep.body = "{}";
      }
      return rep;
    };
    fake.respond = [status](const tarn::testing::RecordedRequest&) {
      tarn::testing::Reply rep;
      rep.status = status;
      rep.body = R"({"error":"request not pending"})";
      return rep;
    };
    Options o = options();
    o.ServerURL = fake.url();
    Result<TransportPtr> t = connect(o);
    ASSERT_TRUE(t.ok()) << t.error().text;
    ASSERT_TRUE(eventually([&] { return !logs().empty(); }));
    EXPECT_EQ(logs()[0],
              "answer not delivered: POST /hooks (request r1): the relay answered HTTP " +
                  std::to_string(status));
    (void)(*t)->Close();
    // The undelivered answer is reported once, and closing the session adds no second line.
    EXPECT_EQ(logs().size(), 1u);
  }
}

// An outage of the API must not end the session: the transport keeps trying at a steady pace and,
// once the API is back, carries requests on the same registration without reporting a disconnect.
TEST_F(PollTest, RelayDownThenBackIsRetriedWithoutReport) {
  Options o = options();
  Result<TransportPtr> t = connect(o);
  ASSERT_TRUE(t.ok()) << t.error().text;
  ASSERT_TRUE(eventually([&] { return countApi("/next") >= 1; }));
  relay_->stopApi();
  {
    // Something on the relay's port that drops every connection: each poll fails at once,
    // so the connection count shows the retry pace (one per 200 ms here).
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acc(io);
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"),
                                            relay_->apiPort());
    acc.open(ep.protocol());
    // Lets the bind succeed although connections of the stopped API may still linger on this port
    // in TIME_WAIT.
    acc.set_option(boost::asio::socket_base::reuse_address(true));
    acc.bind(ep);
    acc.listen();
    // A blocking accept could sit past the one-second window; this way it returns an error when
    // nobody is connecting, and the loop can check the clock.
    acc.non_blocking(true);
    int attempts = 0;
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket sock = acc.accept(ec);
      if (!ec) {
        ++attempts;
        sock.close();
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    // One attempt per 200 ms gives about five in the second. The lower bound shows that retries
    // happen, the upper one that they are paced, with room for a slow machine.
    EXPECT_GE(attempts, 2);
    EXPECT_LE(attempts, 7);
  }
  // The block's end has closed the acceptor and so freed the port, which the API needs because the
  // transport still holds the old address.
  ASSERT_TRUE(relay_->restartApi().ok());
  Result<http::Response> res = send("/t/mine/back", "again");
  ASSERT_TRUE(res.ok()) << res.error().text;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "again");
  EXPECT_TRUE(disconnects().empty());
  (void)(*t)->Close();
}

// Close must interrupt a poll that the relay is holding, tell the relay once, and stay silent
// towards the user. Cancelling the caller's context first must not suppress that notice.
TEST_F(PollTest, CloseDuringAPendingPollSendsOneDisconnect) {
  struct Case {
    const char* name;
    bool cancelFirst; // the caller's context ends before Close
  };
  for (const Case& c : {Case{"close", false}, Case{"cancel then close", true}}) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::withCancel(Context::background());
    Options o = options();
    detail::PollTimings holding = tarn::testing::fastPollTimings();
    holding.waitMs = 20000; // the relay holds the poll until Close aborts it
    // Longer than the 20 s hold, so the client's own timeout cannot end the poll before Close
    // does.
    holding.pollTimeout = 30s;
    Result<TransportPtr> t = detail::connectPollWith(ctx, o, holding);
    ASSERT_TRUE(t.ok()) << t.error().text;
    const std::string sid = (*t)->Session().SessionID;
    const std::size_t before = countApi("/disconnect");
    ASSERT_TRUE(eventually([&] { return countApi(sid + "/next") >= 1; }));
    // The log shows that the poll has arrived; the short pause gives the relay time to be holding
    // it.
    std::this_thread::sleep_for(100ms);
    if (c.cancelFirst)
      ctx.cancel();
    const auto start = std::chrono::steady_clock::now();
    (void)(*t)->Close();
    // Far below the 20 s hold, so passing means that the poll was aborted and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(countApi(sid + "/disconnect"), 1u);
    EXPECT_TRUE(relay_->hub().find(sid) == nullptr) << "the relay ended the session";
    (void)(*t)->Close();
    t->reset(); // joins the poll task
    // Counted over all sessions after a second Close and the destructor, which shows that neither
    // sends another notice.
    EXPECT_EQ(countApi("/disconnect"), before + 1);
    EXPECT_EQ(countApi(sid + "/next"), 1u) << "no poll after Close";
    EXPECT_TRUE(disconnects().empty());
  }
}

TEST_F(PollTest, SessionIdIsEscapedAsOnePathSegment) {
  // The id holds a slash, a space and a semicolon. Unescaped, the slash would split the path into
  // two segments and the relay would not find the session.
  relay_->hub().armFaults([](relay::Faults& f) { f.nextSessionId = "a/b c;d"; });
  Options o = options();
  Result<TransportPtr> t = connect(o);
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_EQ((*t)->Session().SessionID, "a/b c;d");
  Result<http::Response> res = send("/t/mine/", "through");
  ASSERT_TRUE(res.ok()) << res.error().text;
  EXPECT_EQ(res->body, "through");
  (void)(*t)->Close();
  // In the path / becomes %2F, the space %20 and ; %3B, while Session() keeps the raw id. Polls
  // repeat, so a minimum is checked here; the disconnect must appear exactly once.
  EXPECT_GE(countApi("GET /api/v1/tunnels/poll/a%2Fb%20c%3Bd/next?waitMs=300"), 1u);
  EXPECT_GE(countApi("POST /api/v1/tunnels/poll/a%2Fb%20c%3Bd/respond"), 1u);
  EXPECT_EQ(countApi("POST /api/v1/tunnels/poll/a%2Fb%20c%3Bd/disconnect"), 1u);
}

TEST_F(PollTest, UnansweredRequestTimesOutAt504AndUnknownSessionIs404) {
  relay::RelayConfig cfg;
  cfg.hub.apiKeys = {kKey};
  // Replaces the 5 s from SetUp, so the unanswered request reaches its 504 quickly.
  cfg.relayTimeout = 300ms;
  // A fatal assertion inside a helper only returns from that helper. The wrapper makes the test
  // stop as well, instead of going on with a relay that did not start.
  ASSERT_NO_FATAL_FAILURE(startRelay(cfg));
  std::atomic<bool> done{false};
  Options o = options([&](IncomingRequest in) {
    eventually([&] { return done.load(); }); // the local target never answers in time
    return bare(in);
  });
  Result<TransportPtr> t = connect(o);
  ASSERT_TRUE(t.ok()) << t.error().text;
  Result<http::Response> slow = send("/t/mine/", "x");
  ASSERT_TRUE(slow.ok()) << slow.error().text;
  EXPECT_EQ(slow->status, 504);
  // Frees the handler, which would otherwise keep the poll task busy while the transport is being
  // closed.
  done = true;
  Result<http::Response> nobody = send("/t/nobody/", "x");
  ASSERT_TRUE(nobody.ok());
  // No session holds this name, so the relay answers at once; 504 is kept for a session that
  // exists but does not answer in time.
  EXPECT_EQ(nobody->status, 404);
  (void)(*t)->Close();
}

} // namespace
} // namespace tarn::transport
