// The event loop that drives many transfers from one thread, against a real local server:
// concurrency, cancellation, time limits, the in-flight bound and a stop with work in flight.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "support/http_server.h"
#include "support/no_descriptor_left.h"

namespace tarn::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::RecordedRequest;
using testing::Reply;

/// Every transfer's outcome by its index, and how often its completion ran.
class Outcomes {
public:
  explicit Outcomes(std::size_t n) : got_(n), calls_(n, 0) {}

  AsyncLoop::Done at(std::size_t i) {
    return [this, i](Result<Response> r) {
      std::lock_guard lk(mu_);
      got_[i] = std::move(r);
      ++calls_[i];
      ++total_;
      cv_.notify_all();
    };
  }
  bool waitAll(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return total_ >= got_.size(); });
  }
  std::size_t total() {
    std::lock_guard lk(mu_);
    return total_;
  }
  int calls(std::size_t i) {
    std::lock_guard lk(mu_);
    return calls_[i];
  }
  Result<Response> get(std::size_t i) {
    std::lock_guard lk(mu_);
    return got_[i].value_or(Error{"<no completion>"});
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<Result<Response>>> got_;
  std::vector<int> calls_;
  std::size_t total_ = 0;
};

std::string errorOf(const Result<Response>& r) {
  return r.ok() ? "<ok " + std::to_string(r->status) + ">" : r.error().text;
}

/// Error texts with their numbers (elapsed times, ports) blanked out.
std::string shapeOf(const std::string& text) {
  return std::regex_replace(text, std::regex("[0-9]+"), "N");
}

Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

// Every target request waits in the server until all have arrived: a loop that ran them
// one after another would leave the first waiting alone and its answer would say so.
TEST(AsyncLoop, ManyTransfersToASlowTargetRunAtOnceAndEachCompletesOnceWithItsOwnBody) {
  constexpr std::size_t n = 100;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t arrived = 0;
  HttpServer server(HttpServer::Options{.threads = static_cast<int>(n)},
                    [&](const RecordedRequest& r) {
                      std::unique_lock lk(mu);
                      ++arrived;
                      cv.notify_all();
                      const bool all = cv.wait_for(lk, 30s, [&] { return arrived >= n; });
                      Reply reply;
                      reply.body = (all ? "all-in " : "alone ") + r.target + " " + r.body;
                      return reply;
                    });
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < n; ++i)
    bodies.push_back("body-" + std::to_string(i) + std::string(i * 37, 'x'));
  Outcomes out(n);
  {
    AsyncLoop loop;
    for (std::size_t i = 0; i < n; ++i) {
      Request req = get(server.url() + "/hook/" + std::to_string(i));
      req.method = "POST";
      req.body = bodies[i];
      req.sendBody = true;
      ASSERT_TRUE(loop.submit(Context::background(), std::move(req), out.at(i)));
    }
    ASSERT_TRUE(out.waitAll(60s)) << out.total();
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto r = out.get(i);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "all-in /hook/" + std::to_string(i) + " " + bodies[i]);
    EXPECT_EQ(out.calls(i), 1) << i;
  }
}

// Each way a transfer's context can end, while the others carry on untouched.
TEST(AsyncLoop, CancelEndsThatTransferAloneWithTheBlockingPathsError) {
  HttpServer server([](const RecordedRequest& r) {
    Reply reply;
    if (r.target == "/stuck") {
      reply.delayBeforeHeaders = 30s;
    } else {
      reply.body = "fine " + r.target;
      reply.delayBeforeHeaders = 200ms;
    }
    return reply;
  });
  struct Case {
    const char* name;
    bool cancelFirst;                  // cancelled before it is submitted
    std::chrono::milliseconds timeout; // a deadline on the context instead of a cancel
    std::string wantError;
  };
  const Case cases[] = {
      {"before", true, 0ms, "context canceled"},
      {"in flight", false, 0ms, "context canceled"},
      {"deadline", false, 300ms, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr std::size_t others = 4;
    Outcomes out(others + 1);
    AsyncLoop loop;
    Context ctx = c.timeout.count() > 0 ? Context::withTimeout(Context::background(), c.timeout)
                                        : Context::withCancel(Context::background());
    if (c.cancelFirst)
      ctx.cancel();
    const std::size_t before = server.requestCount();
    ASSERT_TRUE(loop.submit(ctx, get(server.url() + "/stuck"), out.at(0)));
    for (std::size_t i = 1; i <= others; ++i)
      ASSERT_TRUE(loop.submit(Context::background(),
                              get(server.url() + "/other/" + std::to_string(i)), out.at(i)));
    if (!c.cancelFirst && c.timeout.count() == 0) {
      ASSERT_TRUE(server.waitForRequests(before + others + 1, 10s));
      ctx.cancel();
    }
    ASSERT_TRUE(out.waitAll(20s)) << out.total();
    EXPECT_EQ(errorOf(out.get(0)), c.wantError);
    for (std::size_t i = 1; i <= others; ++i) {
      auto o = out.get(i);
      ASSERT_TRUE(o.ok()) << o.error().text;
      EXPECT_EQ(o->body, "fine /other/" + std::to_string(i));
    }
    for (std::size_t i = 0; i <= others; ++i)
      EXPECT_EQ(out.calls(i), 1) << i;
  }
}

// The loop's failures read as the blocking path's, numbers aside.
TEST(AsyncLoop, FailuresGiveTheSameTextAsTheBlockingPath) {
  HttpServer server([](const RecordedRequest&) {
    Reply r;
    r.delayBeforeHeaders = 10s;
    return r;
  });
  std::string closedUrl;
  {
    HttpServer gone;
    closedUrl = gone.url() + "/";
  }
  struct Case {
    const char* name;
    Request req;
  };
  Request slow = get(server.url() + "/slow");
  slow.timeout = 300ms;
  Request badHeader = get(server.url() + "/x");
  badHeader.headers = {{"Bad Name", "v"}};
  const Case cases[] = {
      {"target time-out", slow},
      {"connection refused", get(closedUrl)},
      {"unsupported scheme", get("ftp://127.0.0.1/")},
      {"invalid header", badHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcomes out(1);
    AsyncLoop loop;
    ASSERT_TRUE(loop.submit(Context::background(), c.req, out.at(0)));
    ASSERT_TRUE(out.waitAll(20s));
    auto blocking = perform(Context::background(), c.req);
    ASSERT_FALSE(blocking.ok());
    EXPECT_EQ(shapeOf(errorOf(out.get(0))), shapeOf(blocking.error().text));
  }
}

// Transfer j starts only after j - bound + 1 others have completed, so at least that many
// reach the target before it; and never more than `bound` are at the target at once.
TEST(AsyncLoop, PastTheBoundTransfersWaitAndStartInArrivalOrder) {
  struct Case {
    std::size_t bound;
    std::size_t n;
  };
  for (const Case c : {Case{1, 6}, Case{3, 12}}) {
    SCOPED_TRACE("bound " + std::to_string(c.bound));
    std::atomic<int> atTarget{0}, most{0};
    // More server threads than the bound, so the server does not hide a loop that overshoots.
    HttpServer server(HttpServer::Options{.threads = static_cast<int>(c.bound) + 2},
                      [&](const RecordedRequest&) {
                        const int now = ++atTarget;
                        int seen = most.load();
                        while (now > seen && !most.compare_exchange_weak(seen, now)) {
                        }
                        std::this_thread::sleep_for(50ms);
                        --atTarget;
                        return Reply{};
                      });
    Outcomes out(c.n);
    {
      AsyncLoop loop(AsyncLoop::Limits{.maxInFlight = c.bound});
      for (std::size_t i = 0; i < c.n; ++i)
        ASSERT_TRUE(loop.submit(Context::background(), get(server.url() + "/" + std::to_string(i)),
                                out.at(i)));
      ASSERT_TRUE(out.waitAll(60s)) << out.total();
      EXPECT_EQ(loop.stats().inFlight, 0u);
      EXPECT_EQ(loop.stats().waiting, 0u);
    }
    for (std::size_t i = 0; i < c.n; ++i)
      EXPECT_EQ(errorOf(out.get(i)), "<ok 200>") << i;
    EXPECT_LE(most.load(), static_cast<int>(c.bound));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), c.n);
    for (std::size_t pos = 0; pos < seen.size(); ++pos) {
      const std::size_t j = std::stoul(seen[pos].target.substr(1));
      EXPECT_LT(j, pos + c.bound) << "transfer " << j << " started too early";
    }
  }
}

// Stop refuses new work, ends what waits at once, gives the transfers in flight the grace,
// and returns only when every completion has run, each once.
TEST(AsyncLoop, StopCompletesEveryTransferOnceAndRefusesNewOnes) {
  struct Case {
    const char* name;
    std::chrono::milliseconds targetDelay;
    std::chrono::milliseconds grace;
    bool inFlightSucceed; // else cancelled after the grace
  };
  const Case cases[] = {
      {"past the grace", 30000ms, 100ms, false},
      {"within the grace", 300ms, 30000ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](const RecordedRequest&) {
      Reply r;
      r.delayBeforeHeaders = c.targetDelay;
      return r;
    });
    constexpr std::size_t bound = 4, n = 10;
    Outcomes out(n);
    AsyncLoop loop(AsyncLoop::Limits{.maxInFlight = bound});
    Context ctx = Context::withCancel(Context::background());
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_TRUE(loop.submit(ctx, get(server.url() + "/" + std::to_string(i)), out.at(i)));
    ASSERT_TRUE(server.waitForRequests(bound, 10s));
    int pastGrace = 0;
    loop.stop(c.grace, [&] {
      ++pastGrace;
      ctx.cancel();
    });
    EXPECT_EQ(out.total(), n) << "stop returned before every completion ran";
    EXPECT_EQ(pastGrace, c.inFlightSucceed ? 0 : 1);
    std::size_t succeeded = 0, cancelledInFlight = 0, cancelledWaiting = 0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(out.calls(i), 1) << i;
      const std::string e = errorOf(out.get(i));
      succeeded += e == "<ok 200>";
      cancelledInFlight += e == "context canceled";
      cancelledWaiting += e == "request canceled";
    }
    EXPECT_EQ(succeeded, c.inFlightSucceed ? bound : 0);
    EXPECT_EQ(cancelledInFlight, c.inFlightSucceed ? 0 : bound);
    EXPECT_EQ(cancelledWaiting, n - bound);

    bool ran = false;
    EXPECT_FALSE(loop.submit(Context::background(), get(server.url() + "/late"),
                             [&](Result<Response>) { ran = true; }));
    EXPECT_FALSE(loop.post([&] { ran = true; }));
    loop.stop(); // again: nothing left to do
    EXPECT_FALSE(ran);
    EXPECT_EQ(loop.stats().inFlight, 0u);
  }
}

// A completion may start the next transfer, and may stop the loop it runs on.
TEST(AsyncLoop, CompletionsMaySubmitAndStop) {
  HttpServer server;
  Outcomes out(2);
  std::atomic<bool> refusedAfterStop{false};
  {
    AsyncLoop loop;
    auto second = out.at(1);
    ASSERT_TRUE(loop.submit(Context::background(), get(server.url() + "/first"),
                            [&, first = out.at(0), second](Result<Response> r) {
                              first(std::move(r));
                              ASSERT_TRUE(loop.submit(Context::background(),
                                                      get(server.url() + "/second"),
                                                      [&, second](Result<Response> r2) {
                                                        loop.stop();
                                                        refusedAfterStop = !loop.post([] {});
                                                        second(std::move(r2));
                                                      }));
                            }));
    ASSERT_TRUE(out.waitAll(20s));
  }
  EXPECT_EQ(errorOf(out.get(0)), "<ok 200>");
  EXPECT_EQ(errorOf(out.get(1)), "<ok 200>");
  EXPECT_TRUE(refusedAfterStop);
}

// Out of descriptors the loop cannot run: it says so, so its owner keeps the blocking path,
// and refuses work rather than take it and never finish it.
TEST(AsyncLoop, WithoutDescriptorsItRefusesAndSaysSo) {
  AsyncLoop working; // libcurl's global set-up happens here, with descriptors to spare
  EXPECT_TRUE(working.usable());

  std::unique_ptr<AsyncLoop> starved;
  {
    testing::NoDescriptorLeft none;
    ASSERT_TRUE(none.ok());
    starved = std::make_unique<AsyncLoop>();
  }

  EXPECT_FALSE(starved->usable());
  bool ran = false;
  EXPECT_FALSE(starved->submit(Context::background(), get("http://127.0.0.1:1/"),
                               [&](Result<Response>) { ran = true; }));
  EXPECT_FALSE(starved->post([&] { ran = true; }));
  starved->stop(1s);
  starved.reset();
  EXPECT_FALSE(ran);
}

} // namespace
} // namespace tarn::http
