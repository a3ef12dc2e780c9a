// The session runner and its request handler, with a fake transport in place of the cascade:
// no relay, no local target (every answer is made by the route hook).

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "session/session.h"

namespace tarn::session {
namespace {

using namespace std::chrono_literals;
using transport::Options;
using transport::SessionInfo;

/// Records what the session reports.
struct Recorder final : Reporter {
  void answered(const ExchangePtr& ex) override {
    std::lock_guard lk(mu);
    exchanges.push_back(ex);
  }
  void status(const std::string& line) override { add("status " + line); }
  void connected(const SessionInfo& info, const SessionInfo* before) override {
    add(std::string(before ? "reconnected " : "connected ") + info.Subdomain);
  }
  void lost(const std::string& reason, bool again) override {
    add("lost " + reason + (again ? " (again)" : ""));
  }
  void reconnecting(std::chrono::milliseconds, int attempt) override {
    add("reconnecting " + std::to_string(attempt));
  }
  void attemptFailed(const std::string& error, int attempt) override {
    add("attempt " + std::to_string(attempt) + " failed: " + error);
  }
  void nameNotKept(const std::string& name, const std::string&) override { add("renamed " + name); }
  void failed(const std::string& error) override { add("failed " + error); }
  void closed() override { add("closed"); }

  void add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<ExchangePtr> exchanges;
};

/// A transport that remembers the options it was given; the test drives its callbacks.
struct FakeTransport final : transport::ActiveTransport {
  explicit FakeTransport(SessionInfo i) : info(std::move(i)) {}
  Status Close() override { return Status::success(); }
  SessionInfo Session() const override { return info; }
  SessionInfo info;
};

struct Link {
  std::mutex mu;
  std::deque<Options> opened; // the options of each connect, in order
  int refusals = 0;           // connects to refuse before one succeeds
  bool chatty = false;        // each connect logs as the cascade and a transport would
};

Settings settingsFor(Link& link, ReconnectPolicy policy) {
  Settings s;
  s.connect.Mode = "tunnel";
  s.localTarget = "http://127.0.0.1:9"; // never reached: the route answers
  s.reconnect = policy;
  s.backoff = {10ms, 20ms, 0.0};
  s.hooks.route = [](const IncomingRequest& req) {
    Route r;
    ForwardResult answer;
    answer.StatusCode = req.Path == "/teapot" ? 418 : 200;
    answer.Headers = HeaderMap{};
    answer.RawBody = std::string(1000, 'b');
    r.answer = std::move(answer);
    return r;
  };
  s.connector = [&link](const Context&, const Options& o) -> Result<transport::TransportPtr> {
    std::lock_guard lk(link.mu);
    if (link.chatty) { // the cascade's notice per failed transport, and a transport's line
      o.OnLog("Transport [grpc] unavailable (refused) \u2014 falling back...");
      o.OnLog("relay says hello");
    }
    if (link.refusals > 0) {
      --link.refusals;
      return Error{"connection refused"};
    }
    link.opened.push_back(o);
    return transport::TransportPtr(
        new FakeTransport(SessionInfo{.Subdomain = "sub" + std::to_string(link.opened.size())}));
  };
  return s;
}

template <class F> bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Options lastOpened(Link& link) {
  std::lock_guard lk(link.mu);
  return link.opened.back();
}

TEST(SessionHandler, RoutesFitsReportsThenSends) {
  Link link;
  Recorder rec;
  Context ctx = Context::withCancel(Context::background());
  Settings s = settingsFor(link, ReconnectPolicy::Never);
  std::vector<ExchangePtr> finished;
  std::mutex finMu;
  s.hooks.finished = [&](const ExchangePtr& ex) {
    std::lock_guard lk(finMu);
    finished.push_back(ex);
  };
  Session session(std::move(s), ctx, rec);
  std::thread runner([&] { EXPECT_EQ(session.run(), 0); });
  ASSERT_TRUE(eventually([&] { return rec.seen().size() == 1; }));
  Options o = lastOpened(link);
  ASSERT_TRUE(o.Handle);
  ASSERT_TRUE(o.OnRequest);

  // A limit that leaves room for 100 body bytes: the answer is cut, marked and logged before
  // the reporter sees it, and sent as reported.
  AnswerLimit limit;
  limit.maxBytes = 100;
  limit.encodedSize = [](const ForwardResult&, std::size_t body) { return body; };
  limit.what = "the test's limit";
  std::optional<ForwardResult> sent;
  IncomingRequest req;
  req.RequestID = "r1";
  req.Path = "/teapot";
  o.Handle(req, Responder(limit, [&](ForwardResult r) { sent = std::move(r); }));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->RequestID, "r1");
  EXPECT_EQ(sent->StatusCode, 418);
  EXPECT_EQ(sent->RawBody.size(), 100u);
  EXPECT_TRUE(sent->Truncated);
  {
    std::lock_guard lk(rec.mu);
    ASSERT_EQ(rec.exchanges.size(), 1u);
    EXPECT_TRUE(rec.exchanges[0]->result.Truncated);
    EXPECT_EQ(rec.exchanges[0]->result.RawBody.size(), 100u);
    EXPECT_TRUE(rec.exchanges[0]->delivered);
  }
  EXPECT_EQ(rec.seen().at(1), "status answer to r1: body cut by 900 bytes to fit the test's limit");
  {
    std::lock_guard lk(finMu);
    ASSERT_EQ(finished.size(), 1u);
  }

  // The blocking way in (long polling) gives the same answer, whole without a limit.
  req.RequestID = "r2";
  req.Path = "/";
  ForwardResult blocking = o.OnRequest(Context::background(), req);
  EXPECT_EQ(blocking.StatusCode, 200);
  EXPECT_EQ(blocking.RawBody.size(), 1000u);
  EXPECT_FALSE(blocking.Truncated);

  ctx.cancel();
  runner.join();
  EXPECT_EQ(rec.seen().back(), "closed");
}

TEST(SessionRunner, LossEndsTheSessionWithoutAReconnectPolicy) {
  Link link;
  Recorder rec;
  Session session(settingsFor(link, ReconnectPolicy::Never), Context::background(), rec);
  std::thread runner([&] { EXPECT_EQ(session.run(), 1); });
  ASSERT_TRUE(eventually([&] { return rec.seen().size() == 1; }));
  Options o = lastOpened(link);
  o.OnDisconnect("gone");
  o.OnDisconnect("gone twice"); // a second report is dropped
  runner.join();
  EXPECT_EQ(rec.seen(), (std::vector<std::string>{"connected sub1", "lost gone"}));
}

TEST(SessionRunner, BackoffReconnectsAndMarksAnswersOfTheLostLink) {
  Link link;
  Recorder rec;
  Context ctx = Context::withCancel(Context::background());
  link.chatty = true;
  Session session(settingsFor(link, ReconnectPolicy::Backoff), ctx, rec);
  std::thread runner([&] { EXPECT_EQ(session.run(), 0); });
  ASSERT_TRUE(eventually([&] { return rec.seen().size() == 3; }));
  Options first = lastOpened(link);
  {
    std::lock_guard lk(link.mu);
    link.refusals = 1; // the first attempt fails, the second opens
  }
  first.OnDisconnect("link down");
  ASSERT_TRUE(eventually([&] { return rec.seen().back() == "reconnected sub2"; }))
      << rec.seen().size();
  // Reconnect attempts leave the cascade's notices out: each failure is reported whole.
  EXPECT_EQ(rec.seen(),
            (std::vector<std::string>{
                "status Transport [grpc] unavailable (refused) \u2014 falling back...",
                "status relay says hello", "connected sub1", "lost link down (again)",
                "reconnecting 1", "status relay says hello", "attempt 1 failed: connection refused",
                "reconnecting 2", "status relay says hello", "reconnected sub2"}));
  // The same ephemeral name is asked for again.
  EXPECT_EQ(lastOpened(link).Subdomain, "sub1");

  // An answer of the lost link is reported as not delivered; one of the new link is.
  IncomingRequest req;
  req.RequestID = "late";
  first.Handle(req, Responder({}, [](ForwardResult) {}));
  lastOpened(link).Handle(req, Responder({}, [](ForwardResult) {}));
  {
    std::lock_guard lk(rec.mu);
    ASSERT_EQ(rec.exchanges.size(), 2u);
    EXPECT_FALSE(rec.exchanges[0]->delivered);
    EXPECT_TRUE(rec.exchanges[1]->delivered);
  }
  ctx.cancel();
  runner.join();
  EXPECT_EQ(rec.seen().back(), "closed");
}

TEST(SessionRunner, MaxRetriesGivesUpWithTheLastError) {
  Link link;
  Recorder rec;
  Settings s = settingsFor(link, ReconnectPolicy::Backoff);
  s.maxRetries = 2;
  Session session(std::move(s), Context::background(), rec);
  std::thread runner([&] { EXPECT_EQ(session.run(), 1); });
  ASSERT_TRUE(eventually([&] { return rec.seen().size() == 1; }));
  {
    std::lock_guard lk(link.mu);
    link.refusals = 5;
  }
  lastOpened(link).OnDisconnect("down");
  runner.join();
  EXPECT_EQ(rec.seen(),
            (std::vector<std::string>{"connected sub1", "lost down (again)", "reconnecting 1",
                                      "attempt 1 failed: connection refused", "reconnecting 2",
                                      "failed connection refused"}));
}

} // namespace
} // namespace tarn::session
