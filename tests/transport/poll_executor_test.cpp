// The long-poll transport with a request handler on a shared I/O executor: requests are handed
// over there one at a time, no thread of the transport's own runs, and Close leaves the
// executor to its owner.

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "io/io.h"
#include "relay/relay.h"
#include "support/thread_names.h"
#include "support/transport_fixture.h"
#include "support/tunnel_helpers.h"
#include "transport/detail.h"

namespace tarn::transport {
namespace {

using namespace std::chrono_literals;
using tarn::testing::eventually;
using tarn::testing::threadsNamed;

constexpr const char* kKey = "key-one";

class PollExecutorTest : public tarn::testing::TransportTest {
protected:
  void SetUp() override {
    relay::RelayConfig cfg;
    cfg.hub.apiKeys = {kKey};
    cfg.relayTimeout = 5s;
    startRelay(cfg);
  }

  Result<http::Response> send(const std::string& body) {
    return tarn::testing::sendRequest("POST", relay_->ingressUrl() + "/t/mine/", body, {});
  }

  std::size_t countApi(const std::string& needle) {
    std::size_t n = 0;
    for (const std::string& line : relay_->apiRequests())
      n += line.find(needle) != std::string::npos;
    return n;
  }

  std::shared_ptr<io::Executor> exec_ = std::make_shared<io::Executor>("test-io");
};

// Each request reaches Handle on the executor; its answer, sent later from another thread,
// goes back to its sender, and a responder dropped unsent does not stall the next request.
TEST_F(PollExecutorTest, HandleRunsOnTheExecutorAndAnswersReachTheirSenders) {
  Mutex mu;
  std::vector<std::string> seen;
  std::vector<bool> onExecutor;
  std::vector<std::thread> answerers;
  Options o = tunnelOptions(kKey, "mine");
  o.executor = exec_;
  o.OnRequest = [](const Context&, IncomingRequest in) {
    ForwardResult r;
    r.RequestID = in.RequestID;
    r.StatusCode = 500; // Handle, not this, must answer
    return r;
  };
  o.Handle = [&](IncomingRequest in, Responder responder) {
    MutexLock lk(mu);
    seen.push_back(in.RawBody.str());
    onExecutor.push_back(exec_->onThread());
    if (in.RawBody == "dropped")
      return; // the responder goes unsent
    // Answered later, from a thread that is not the executor's.
    answerers.emplace_back([in = std::move(in), r = std::move(responder)]() mutable {
      std::this_thread::sleep_for(20ms);
      ForwardResult res;
      res.RequestID = in.RequestID;
      res.StatusCode = 200;
      res.Headers = HeaderMap{};
      res.RawBody = "answer to " + in.RawBody.str();
      r.send(std::move(res));
    });
  };
  const int workersBefore = threadsNamed("tarn-worker");
  Result<TransportPtr> t =
      detail::connectPollWith(Context::background(), o, tarn::testing::fastPollTimings());
  ASSERT_TRUE(t.ok()) << t.error().text;

  for (const std::string body : {"one", "two"}) {
    Result<http::Response> res = send(body);
    ASSERT_TRUE(res.ok()) << res.error().text;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "answer to " + body);
  }
  // The relay times the dropped one out; the next one is still handed over.
  auto dropped = std::async(std::launch::async, [&] { return send("dropped"); });
  ASSERT_TRUE(eventually([&] {
    MutexLock lk(mu);
    return seen.size() == 3;
  }));
  Result<http::Response> after = send("after");
  ASSERT_TRUE(after.ok()) << after.error().text;
  EXPECT_EQ(after->body, "answer to after");

  EXPECT_EQ(threadsNamed("tarn-worker"), workersBefore);
  EXPECT_EQ(threadsNamed("tarn-poll-io"), 0);
  (void)(*t)->Close();
  t->reset();
  EXPECT_TRUE(exec_->runAndWait([] {}, 5s)) << "Close must leave a shared executor running";
  dropped.wait();
  MutexLock lk(mu);
  for (auto& a : answerers)
    a.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "dropped", "after"}));
  EXPECT_EQ(onExecutor, std::vector<bool>(4, true));
}

// A batch is handed over one request at a time: the next one only once the last one's
// answer has been sent, however late that is.
TEST_F(PollExecutorTest, BatchIsHandedOverOneAfterTheOtherAsAnswersAreSent) {
  Mutex mu;
  std::vector<std::string> seen;
  std::optional<Responder> held;
  std::string heldId;
  Options o = tunnelOptions(kKey, "mine");
  o.executor = exec_;
  o.OnRequest = [](const Context&, IncomingRequest) { return ForwardResult{}; };
  o.Handle = [&](IncomingRequest in, Responder responder) {
    ForwardResult res;
    res.RequestID = in.RequestID;
    res.StatusCode = 200;
    res.Headers = HeaderMap{};
    res.RawBody = "answer to " + in.RawBody.str();
    MutexLock lk(mu);
    seen.push_back(in.RawBody.str());
    if (in.RawBody == "warm-up") {
      held = std::move(responder); // answered by the test, later
      heldId = in.RequestID;
      return;
    }
    responder.send(std::move(res));
  };
  Result<TransportPtr> t =
      detail::connectPollWith(Context::background(), o, tarn::testing::fastPollTimings());
  ASSERT_TRUE(t.ok()) << t.error().text;
  relay::SessionPtr rs = relay_->hub().find((*t)->Session().SessionID);
  ASSERT_TRUE(rs);

  auto warm = std::async(std::launch::async, [&] { return send("warm-up"); });
  ASSERT_TRUE(eventually([&] {
    MutexLock lk(mu);
    return held.has_value();
  }));
  std::vector<std::future<Result<http::Response>>> senders;
  const std::vector<std::string> names = {"one", "two", "three"};
  for (const std::string& name : names) {
    const std::size_t before = rs->queued();
    senders.push_back(std::async(std::launch::async, [&, name] { return send(name); }));
    ASSERT_TRUE(eventually([&] { return rs->queued() == before + 1; })); // keeps them in order
  }
  {
    MutexLock lk(mu);
    EXPECT_EQ(seen, std::vector<std::string>{"warm-up"}) << "handed over before the answer";
    ForwardResult res;
    res.RequestID = heldId;
    res.StatusCode = 200;
    res.Headers = HeaderMap{};
    res.RawBody = "late";
    held->send(std::move(res));
  }
  Result<http::Response> first = warm.get();
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(first->body, "late");
  for (std::size_t i = 0; i < senders.size(); ++i) {
    Result<http::Response> res = senders[i].get();
    ASSERT_TRUE(res.ok()) << res.error().text;
    EXPECT_EQ(res->body, "answer to " + names[i]);
  }
  (void)(*t)->Close();
  MutexLock lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"warm-up", "one", "two", "three"}));
}

// A Close from a callback on the executor returns without waiting there; the owner's
// destruction ends the rest, and the disconnect notice still reaches the relay.
TEST_F(PollExecutorTest, CloseOnTheExecutorDoesNotWait) {
  Options o = tunnelOptions(kKey, "mine");
  o.executor = exec_;
  o.OnRequest = [](const Context&, IncomingRequest in) {
    ForwardResult r;
    r.RequestID = in.RequestID;
    r.StatusCode = 200;
    return r;
  };
  Result<TransportPtr> t =
      detail::connectPollWith(Context::background(), o, tarn::testing::fastPollTimings());
  ASSERT_TRUE(t.ok()) << t.error().text;
  const std::string sid = (*t)->Session().SessionID;
  ASSERT_TRUE(exec_->runAndWait([&] { (void)(*t)->Close(); }, 5s));
  t->reset(); // at once: the notice under way is not cut short
  EXPECT_TRUE(eventually([&] { return relay_->hub().find(sid) == nullptr; }))
      << "the disconnect notice reached the relay";
  EXPECT_TRUE(exec_->runAndWait([] {}, 5s));
}

// Connecting waits for the relay's answer: on the executor that answer could never come, so
// it is refused there at once instead of hanging every session on it.
TEST_F(PollExecutorTest, ConnectOnTheExecutorIsRefused) {
  Options o = tunnelOptions(kKey, "mine");
  o.executor = exec_;
  o.OnRequest = [](const Context&, IncomingRequest) { return ForwardResult{}; };
  std::optional<Result<TransportPtr>> t;
  ASSERT_TRUE(exec_->runAndWait(
      [&] {
        t = detail::connectPollWith(Context::background(), o, tarn::testing::fastPollTimings());
      },
      5s));
  ASSERT_TRUE(t && !t->ok());
  EXPECT_NE(t->error().text.find("executor"), std::string::npos) << t->error().text;
  EXPECT_EQ(countApi("/register"), 0u);
}

} // namespace
} // namespace tarn::transport
