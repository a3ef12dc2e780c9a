// Event loops on an executor they share: each loop's completions run on it, a loop can be
// driven from the executor's own thread, and one loop's stop leaves the others and the
// executor running.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "http/http.h"
#include "io/io.h"
#include "support/http_server.h"

namespace tarn::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::RecordedRequest;
using testing::Reply;

Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

/// One transfer's outcome and whether its completion ran on the executor's thread.
struct Seen {
  std::string text; // "<ok N> body" or the error
  bool onExecutor = false;
};

std::string textOf(const Result<Response>& r) {
  return r.ok() ? "<ok " + std::to_string(r->status) + "> " + r->body : r.error().text;
}

/// Submits to `loop` (from the executor's thread when `fromExecutor`) and waits for the outcome.
Seen transfer(io::Executor& exec, AsyncLoop& loop, Request req, bool fromExecutor = false) {
  auto got = std::make_shared<std::promise<Seen>>();
  auto future = got->get_future();
  auto go = [&exec, &loop, req = std::move(req), got]() mutable {
    const bool taken =
        loop.submit(Context::background(), std::move(req), [&exec, got](Result<Response> r) {
          got->set_value(Seen{textOf(r), exec.onThread()});
        });
    if (!taken)
      got->set_value(Seen{"<refused>", false});
  };
  if (fromExecutor)
    exec.post(std::move(go));
  else
    go();
  if (future.wait_for(30s) != std::future_status::ready)
    return Seen{"<no completion>", false};
  return future.get();
}

TEST(AsyncLoopOnAnExecutor, LoopsShareItAndOneStopLeavesTheOthersRunning) {
  HttpServer server(HttpServer::Options{.threads = 4}, [](const RecordedRequest& r) {
    Reply reply;
    if (r.target == "/stuck")
      reply.delayBeforeHeaders = 30s;
    reply.body = r.target;
    return reply;
  });
  auto exec = std::make_shared<io::Executor>("tarn-test-io");
  AsyncLoop first(exec, AsyncLoop::Limits{});
  AsyncLoop second(exec, AsyncLoop::Limits{});
  ASSERT_TRUE(first.usable());
  ASSERT_TRUE(second.usable());

  // From any thread and from the executor's own, on either loop, completed on the executor;
  // a submit that waited for the executor from its own thread would never complete.
  struct Case {
    AsyncLoop* loop;
    bool fromExecutor;
    const char* path;
  };
  for (const Case& c : {Case{&first, false, "/a"}, Case{&first, true, "/b"},
                        Case{&second, false, "/c"}, Case{&second, true, "/d"}}) {
    SCOPED_TRACE(c.path);
    const Seen seen = transfer(*exec, *c.loop, get(server.url() + c.path), c.fromExecutor);
    EXPECT_EQ(seen.text, std::string("<ok 200> ") + c.path);
    EXPECT_TRUE(seen.onExecutor);
  }

  // The first loop stops with a transfer in flight: that one ends as cancelled, the second
  // loop's stuck transfer carries on, and the executor still runs.
  std::atomic<int> firstDone{0};
  std::promise<std::string> secondStuck;
  ASSERT_TRUE(
      first.submit(Context::background(), get(server.url() + "/stuck"), [&](Result<Response> r) {
        EXPECT_EQ(textOf(r), "request canceled");
        ++firstDone;
      }));
  Context secondCtx = Context::withCancel(Context::background());
  ASSERT_TRUE(second.submit(secondCtx, get(server.url() + "/stuck"),
                            [&](Result<Response> r) { secondStuck.set_value(textOf(r)); }));
  ASSERT_TRUE(server.waitForRequests(6, 10s));
  first.stop(50ms);
  EXPECT_EQ(firstDone.load(), 1) << "stop returned before the completion ran";
  EXPECT_FALSE(first.submit(Context::background(), get(server.url() + "/late"),
                            [](Result<Response>) { ADD_FAILURE() << "refused work ran"; }));

  EXPECT_EQ(transfer(*exec, second, get(server.url() + "/after")).text, "<ok 200> /after");
  bool ran = false;
  EXPECT_TRUE(exec->runAndWait([&] { ran = true; }));
  EXPECT_TRUE(ran);
  auto stuck = secondStuck.get_future();
  EXPECT_EQ(stuck.wait_for(100ms), std::future_status::timeout) << "ended with the other loop";
  secondCtx.cancel();
  ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stuck.get(), "context canceled");
}

// A loop's completion may stop another loop on the same executor: the stop only begins there
// (waiting would hold the very thread the other loop needs), and the owner's stop ends it.
TEST(AsyncLoopOnAnExecutor, AStopFromTheExecutorsThreadOnlyBegins) {
  HttpServer server([](const RecordedRequest& r) {
    Reply reply;
    if (r.target == "/stuck")
      reply.delayBeforeHeaders = 30s;
    return reply;
  });
  auto exec = std::make_shared<io::Executor>("tarn-test-io");
  auto stopped = std::make_unique<AsyncLoop>(exec, AsyncLoop::Limits{});
  AsyncLoop stopper(exec, AsyncLoop::Limits{});
  std::promise<std::string> stuck;
  ASSERT_TRUE(stopped->submit(Context::background(), get(server.url() + "/stuck"),
                              [&](Result<Response> r) { stuck.set_value(textOf(r)); }));
  std::promise<bool> refusedAfter;
  ASSERT_TRUE(
      stopper.submit(Context::background(), get(server.url() + "/now"), [&](Result<Response>) {
        stopped->stop(30s); // would hold the executor for the grace
        refusedAfter.set_value(!stopped->post([] {}));
      }));
  auto refused = refusedAfter.get_future();
  ASSERT_EQ(refused.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(refused.get());
  auto outcome = stuck.get_future();
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "request canceled");
  stopped.reset();
  EXPECT_TRUE(exec->runAndWait([] {}));
}

} // namespace
} // namespace tarn::http
