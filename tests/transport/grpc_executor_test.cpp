// The gRPC transport on an I/O executor: a shared one carries the tunnel and is left running,
// a missing one is made by the channel, named, and ended with the transport; a Close from the
// executor's own thread does not wait for what runs there.

#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <optional>
#include <string>

#include "io/io.h"
#include "relay/grpc_endpoint.h"
#include "relay/relay.h"
#include "support/thread_names.h"
#include "support/transport_fixture.h"
#include "support/tunnel_helpers.h"
#include "transport/grpc_transport.h"

namespace tarn::transport {
namespace {

using namespace std::chrono_literals;
using tarn::testing::eventually;
using tarn::testing::threadsNamed;

constexpr const char* kKey = "key-one";

class GrpcExecutorTest : public tarn::testing::TransportTest {
protected:
  void SetUp() override {
    relay::RelayConfig cfg;
    cfg.hub.apiKeys = {kKey};
    cfg.relayTimeout = 3s;
    startRelay(cfg, {.grpc = true});
  }

  /// Options whose requests go to `handle` (OnRequest must not be reached).
  Options options(std::function<void(IncomingRequest, Responder)> handle) {
    Options o = tunnelOptions(kKey, "");
    o.OnRequest = [](const Context&, IncomingRequest in) {
      ForwardResult r;
      r.RequestID = in.RequestID;
      r.StatusCode = 500;
      return r;
    };
    o.Handle = std::move(handle);
    return o;
  }

  static detail::GrpcTimings timings() {
    detail::GrpcTimings t;
    t.handshakeTimeout = 3s;
    return t;
  }
};

TEST_F(GrpcExecutorTest, SharedExecutorCarriesTheTunnelAndOutlivesItsClose) {
  auto exec = std::make_shared<io::Executor>("test-io");
  std::promise<bool> handledOnExecutor;
  Options o = options([&](IncomingRequest in, Responder r) {
    handledOnExecutor.set_value(exec->onThread());
    ForwardResult res;
    res.RequestID = in.RequestID;
    res.StatusCode = 201;
    res.RawBody = std::string("from the executor");
    r.send(std::move(res));
  });
  o.executor = exec;
  const int before = threadsNamed("tarn-grpc-io");
  auto t = detail::connectGrpcWith(Context::background(), o, timings());
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_EQ(threadsNamed("tarn-grpc-io"), before);

  auto r = tarn::testing::sendRequest("POST", (*t)->Session().PathURL + "/x", "");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "from the executor");
  auto handled = handledOnExecutor.get_future();
  ASSERT_EQ(handled.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(handled.get());

  (void)(*t)->Close();
  EXPECT_TRUE(eventually([&] { return grpc_->cancelledCalls() == 1; }));
  bool ran = false;
  EXPECT_TRUE(exec->runAndWait([&] { ran = true; }, 5s));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(disconnects().empty());
}

// OnDisconnect runs on the executor; a session that closes its tunnel there gets a Close that
// returns at once, on a shared executor and on the channel's own alike, and the transport's
// owner ends the rest from its own thread.
TEST_F(GrpcExecutorTest, CloseOnTheExecutorDoesNotWait) {
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared executor" : "the channel's own");
    startGrpc({});
    auto exec = shared ? std::make_shared<io::Executor>("test-io") : nullptr;
    std::promise<ActiveTransport*> self;
    std::shared_future<ActiveTransport*> selfReady = self.get_future().share();
    std::promise<std::string> closedOn;
    Options o = options([](IncomingRequest, Responder) {});
    o.executor = exec;
    o.OnDisconnect = [&, selfReady](const std::string&) {
      if (selfReady.wait_for(5s) != std::future_status::ready)
        return;
      const auto t0 = std::chrono::steady_clock::now();
      (void)selfReady.get()->Close();
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      closedOn.set_value(std::chrono::steady_clock::now() - t0 < 2s ? name : "(waited)");
    };
    auto t = detail::connectGrpcWith(Context::background(), o, timings());
    ASSERT_TRUE(t.ok()) << t.error().text;
    self.set_value(t->get());
    grpc_->endCalls(14, "relay restarting");
    auto done = closedOn.get_future();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.get(), shared ? "test-io" : "tarn-grpc-io");
    t->reset();
    if (exec) {
      EXPECT_TRUE(exec->runAndWait([] {}, 5s));
    }
  }
}

// Opening the call waits for the executor: on its own thread the connect is refused at once,
// before anything is dialled.
TEST_F(GrpcExecutorTest, ConnectOnTheExecutorIsRefused) {
  auto exec = std::make_shared<io::Executor>("test-io");
  Options o = options([](IncomingRequest, Responder) {});
  o.executor = exec;
  std::optional<Result<TransportPtr>> t;
  ASSERT_TRUE(exec->runAndWait(
      [&] { t = detail::connectGrpcWith(Context::background(), o, timings()); }, 5s));
  ASSERT_TRUE(t && !t->ok());
  EXPECT_EQ(t->error().text, "the gRPC connect cannot wait on its own I/O executor");
  EXPECT_EQ(grpc_->calls(), 0);
}

TEST_F(GrpcExecutorTest, OwnExecutorIsNamedAndEndsWithClose) {
  const int before = threadsNamed("tarn-grpc-io");
  auto t = detail::connectGrpcWith(Context::background(),
                                   options([](IncomingRequest, Responder) {}), timings());
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_EQ(threadsNamed("tarn-grpc-io"), before + 1);
  (void)(*t)->Close();
  EXPECT_EQ(threadsNamed("tarn-grpc-io"), before);
}

} // namespace
} // namespace tarn::transport
