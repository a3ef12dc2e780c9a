// A session on an executor and a forwarder it is given (as `tarn up` runs several): the
// executor goes to every connect, the answers are reported on it, and the session's end ends
// its own forwards but leaves the shared forwarder to its owner.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "session/session.h"
#include "support/http_server.h"

namespace tarn::session {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::RecordedRequest;
using testing::Reply;

/// Counts the answers, and those reported on the executor's thread.
struct Counter final : Reporter {
  explicit Counter(io::Executor* e) : exec(e) {}
  void answered(const ExchangePtr&) override {
    ++answers;
    onExecutor += exec && exec->onThread();
  }
  void status(const std::string&) override {}
  void connected(const transport::SessionInfo&, const transport::SessionInfo*) override {
    ++connects;
  }
  void lost(const std::string&, bool) override {}
  void reconnecting(std::chrono::milliseconds, int) override {}
  void nameNotKept(const std::string&, const std::string&) override {}
  void failed(const std::string&) override {}
  void closed() override {}
  io::Executor* exec;
  std::atomic<int> answers{0}, onExecutor{0}, connects{0};
};

struct Quiet final : transport::ActiveTransport {
  Status Close() override { return Status::success(); }
  transport::SessionInfo Session() const override { return {}; }
};

/// The options of the one connect, once it has happened.
struct Connects {
  std::mutex mu;
  std::optional<transport::Options> opened;
  decltype(Settings::connector) connector() {
    return [this](const Context&, const transport::Options& o) -> Result<transport::TransportPtr> {
      std::lock_guard lk(mu);
      opened = o;
      return transport::TransportPtr(new Quiet);
    };
  }
  transport::Options get() {
    std::lock_guard lk(mu);
    return *opened;
  }
};

template <class F> bool eventually(F f) {
  for (int i = 0; i < 1000 && !f(); ++i)
    std::this_thread::sleep_for(5ms);
  return f();
}

IncomingRequest request(const std::string& id, const std::string& path) {
  IncomingRequest r;
  r.RequestID = id;
  r.Method = "GET";
  r.Path = path;
  return r;
}

TEST(SessionExecutor, AnOwnOneGoesToTheConnect) {
  Connects link;
  Counter counter(nullptr);
  Settings s;
  s.connector = link.connector();
  Context ctx = Context::withCancel(Context::background());
  Session session(std::move(s), ctx, counter);
  std::thread runner([&] { session.run(); });
  ASSERT_TRUE(eventually([&] { return counter.connects.load() == 1; }));
  EXPECT_NE(link.get().executor, nullptr);
  ctx.cancel();
  runner.join();
}

TEST(SessionExecutor, ASharedForwarderOutlivesTheSessionAndItsForwardsEndWithIt) {
  HttpServer target([](const RecordedRequest& r) {
    Reply reply;
    if (r.target == "/stuck")
      reply.delayBeforeHeaders = 30s;
    reply.body = "seen " + r.target;
    return reply;
  });
  auto exec = std::make_shared<io::Executor>("tarn-test-io");
  auto shared = std::make_shared<forwarder::Forwarder>(Context::background(), exec);
  Counter counter(exec.get());
  Connects link;
  std::atomic<int> stuckSent{0};
  {
    Settings s;
    s.localTarget = target.url();
    s.executor = exec;
    s.forwarder = shared;
    s.connector = link.connector();
    Context ctx = Context::withCancel(Context::background());
    Session session(std::move(s), ctx, counter);
    std::thread runner([&] { session.run(); });
    ASSERT_TRUE(eventually([&] { return counter.connects.load() == 1; }));
    const transport::Options o = link.get();
    EXPECT_EQ(o.executor, exec);

    std::promise<ForwardResult> fast;
    o.Handle(request("r1", "/fast"), Responder({}, [&](ForwardResult r) { fast.set_value(r); }));
    auto answer = fast.get_future();
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get().RawBody.view(), "seen /fast");

    // In flight when the session ends: it ends with the session, before ~Session returns.
    o.Handle(request("r2", "/stuck"), Responder({}, [&](ForwardResult) { ++stuckSent; }));
    ASSERT_TRUE(target.waitForRequests(2, 10s));
    ctx.cancel();
    runner.join();
  }
  EXPECT_EQ(counter.answers.load(), 2);
  EXPECT_EQ(counter.onExecutor.load(), 2);
  EXPECT_EQ(stuckSent.load(), 1);

  // The session did not stop what it was lent.
  std::promise<ForwardResult> after;
  shared->forward(target.url(), request("r3", "/after"), {},
                  [&](IncomingRequest, ForwardResult r) { after.set_value(r); });
  auto later = after.get_future();
  ASSERT_EQ(later.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(later.get().StatusCode, 200);
  shared->stop();
}

} // namespace
} // namespace tarn::session
