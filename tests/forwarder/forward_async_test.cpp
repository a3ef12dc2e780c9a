// forwardRawAsync against a real local server: the same result as ForwardRaw, delivered on
// the loop's thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "forwarder/forwarder.h"
#include "support/http_server.h"

namespace tarn::forwarder {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::RecordedRequest;
using testing::Reply;

/// Texts with their numbers (elapsed times, ports) blanked out.
std::string shapeOf(std::string_view text) {
  return std::regex_replace(std::string(text), std::regex("[0-9]+"), "N");
}

// What the completion was handed, with the thread it ran on, so that the checks can be made on the
// test's own thread.
struct Outcome {
  ForwardResult result;
  IncomingRequest back;
  std::thread::id thread;
};

/// One forward through the loop, waited for; nullopt when no completion came.
std::optional<Outcome> forwardAsync(http::AsyncLoop& loop, const Context& ctx,
                                    const std::string& target, IncomingRequest req,
                                    const ForwardOptions& options) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Outcome> got;
  const bool taken = forwardRawAsync(
      ctx, loop, target, std::move(req), options, [&](IncomingRequest back, ForwardResult r) {
        std::lock_guard lk(mu);
        got = Outcome{std::move(r), std::move(back), std::this_thread::get_id()};
        cv.notify_all();
      });
  EXPECT_TRUE(taken);
  std::unique_lock lk(mu);
  cv.wait_for(lk, 30s, [&] { return got.has_value(); });
  return got;
}

TEST(ForwardRawAsync, GivesWhatForwardRawGivesOnTheLoopsThread) {
  HttpServer server([](const RecordedRequest& r) {
    Reply reply;
    if (r.target.rfind("/late", 0) == 0)
      reply.delayBeforeHeaders = 10s;
    reply.status = 203;
    reply.headers = {{"X-Seen", r.method + " " + r.target}, {"Connection", "keep-alive"}};
    reply.body = r.body;
    return reply;
  });
  std::string nothingThere;
  {
    HttpServer gone;
    nothingThere = gone.url();
  }
  auto req = [](std::string method, std::string path, std::string query, std::string body) {
    IncomingRequest r;
    r.RequestID = "req-" + path;
    r.Method = std::move(method);
    r.Path = std::move(path);
    r.QueryString = std::move(query);
    r.RawBody = std::move(body);
    r.Headers = HeaderMap{{"X-Sig", "s"}, {"Connection", "close"}};
    return r;
  };
  ForwardOptions quick;
  quick.timeout = 300ms;
  Context cancelled = Context::withCancel(Context::background());
  cancelled.cancel();
  struct Case {
    const char* name;
    IncomingRequest req;
    std::string target;
    ForwardOptions options;
    Context ctx;
  };
  const Case cases[] = {
      {"answered", req("POST", "/hook", "a=1", "payload"), server.url(), {}, Context::background()},
      {"unbuildable", req("BAD METHOD", "/x", "", ""), server.url(), {}, Context::background()},
      {"nothing listening", req("GET", "/x", "", ""), nothingThere, {}, Context::background()},
      {"target too slow", req("GET", "/late", "", ""), server.url(), quick, Context::background()},
      {"already cancelled", req("PUT", "/x", "", "b"), server.url(), {}, cancelled},
  };
  http::AsyncLoop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ForwardResult want = ForwardRaw(c.ctx, c.target, c.req, c.options);
    auto got = forwardAsync(loop, c.ctx, c.target, c.req, c.options);
    ASSERT_TRUE(got.has_value()) << "no completion";
    EXPECT_NE(got->thread, std::this_thread::get_id());
    EXPECT_EQ(got->back.RequestID, c.req.RequestID);
    const ForwardResult& r = got->result;
    EXPECT_EQ(r.RequestID, want.RequestID);
    EXPECT_EQ(r.StatusCode, want.StatusCode);
    EXPECT_EQ(r.Headers, want.Headers);
    EXPECT_EQ(shapeOf(r.Error), shapeOf(want.Error));
    EXPECT_EQ(shapeOf(r.RawBody.view()), shapeOf(want.RawBody.view()));
    EXPECT_EQ(r.Truncated, want.Truncated);
  }
}

TEST(ForwardRawAsync, AStoppingLoopRefusesAndNeverCalls) {
  HttpServer server;
  http::AsyncLoop loop;
  loop.stop();
  IncomingRequest fine;
  fine.Method = "GET";
  fine.Path = "/";
  IncomingRequest unbuildable;
  unbuildable.Method = "BAD METHOD";
  bool called = false;
  for (IncomingRequest* r : {&fine, &unbuildable})
    EXPECT_FALSE(forwardRawAsync(Context::background(), loop, server.url(), *r, {},
                                 [&](IncomingRequest, ForwardResult) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(server.requestCount(), 0u);
}

} // namespace
} // namespace tarn::forwarder
