// The WebSocket session on an I/O executor: a shared one is used and left running, a missing
// one is made, named and ended by the transport.

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "io/io.h"
#include "support/thread_names.h"
#include "transport/ws_transport.h"
#include "ws_peer.h"

namespace tarn::transport::detail {
namespace {

using namespace std::chrono_literals;
using tarn::testing::threadsNamed;
using testing::WsPeer;
using testing::WsPeerServer;

const WsTimings kFast{1000ms, 300ms, 15000ms};

constexpr const char* kRegistered =
    R"({"type":"registered","sessionId":"s-1","subdomain":"blue-fox","publicUrl":"https://blue-fox.example","pathUrl":"https://relay.example/t/blue-fox","isStatic":false,"mode":"tunnel","sourceId":"","transport":"websocket"})";

bool registerPeer(WsPeer& p) {
  return p.upgrade() && p.read() && p.write(kRegistered);
}

Options handlerOptions(const std::string& url, std::function<void(IncomingRequest, Responder)> h) {
  Options o;
  o.APIKey = "key-123";
  o.ServerURL = url;
  o.Mode = "tunnel";
  o.Subdomain = "blue-fox";
  o.LocalTarget = "http://localhost:3000";
  o.OnRequest = [](const Context&, IncomingRequest r) {
    ForwardResult res;
    res.RequestID = r.RequestID;
    res.StatusCode = 500; // the handler, not this, must answer
    return res;
  };
  o.Handle = std::move(h);
  return o;
}

// The requests arrive on the shared executor's thread; the transport starts no thread of its
// own, and its Close leaves the executor running for the others on it.
TEST(WsExecutor, SharedExecutorCarriesTheSessionAndOutlivesItsClose) {
  auto exec = std::make_shared<io::Executor>("test-io");
  std::promise<std::string> answer;
  WsPeerServer relay([&](WsPeer& p) {
    if (!registerPeer(p))
      return;
    p.write(R"({"type":"http_request","requestId":"r1","method":"GET","path":"/"})");
    answer.set_value(p.read().value_or("<none>"));
    p.waitClosed();
  });
  std::promise<bool> handledOnExecutor;
  Options o = handlerOptions(relay.url(), [&](IncomingRequest in, Responder r) {
    handledOnExecutor.set_value(exec->onThread());
    ForwardResult res;
    res.RequestID = in.RequestID;
    res.StatusCode = 201;
    r.send(std::move(res));
  });
  o.executor = exec;
  const int before = threadsNamed("tarn-ws-io");
  auto t = connectWsWith(Context::background(), o, kFast);
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_EQ(threadsNamed("tarn-ws-io"), before);

  auto handled = handledOnExecutor.get_future();
  ASSERT_EQ(handled.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(handled.get());
  auto sent = answer.get_future();
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
  EXPECT_NE(sent.get().find(R"("statusCode":201)"), std::string::npos);

  (void)(*t)->Close();
  bool ran = false;
  EXPECT_TRUE(exec->runAndWait([&] { ran = true; }, 5s));
  EXPECT_TRUE(ran);
}

// A callback that closes its own tunnel runs on the shared executor: Close there returns
// without waiting for the handlers it would be holding up, and the owner ends the rest.
TEST(WsExecutor, CloseOnTheSharedExecutorDoesNotWait) {
  auto exec = std::make_shared<io::Executor>("test-io");
  WsPeerServer relay([](WsPeer& p) {
    if (registerPeer(p))
      p.drop();
  });
  std::promise<ActiveTransport*> self;
  std::shared_future<ActiveTransport*> selfReady = self.get_future().share();
  std::promise<bool> closed;
  Options o = handlerOptions(relay.url(), [](IncomingRequest, Responder) {});
  o.executor = exec;
  o.OnDisconnect = [&, selfReady](const std::string&) {
    if (selfReady.wait_for(5s) != std::future_status::ready)
      return;
    (void)selfReady.get()->Close();
    closed.set_value(exec->onThread());
  };
  auto t = connectWsWith(Context::background(), o, kFast);
  ASSERT_TRUE(t.ok()) << t.error().text;
  self.set_value(t->get());
  auto done = closed.get_future();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  t->reset();
  EXPECT_TRUE(exec->runAndWait([] {}, 5s));
}

// Without an executor the transport makes one, named for its job, and joins it on Close.
TEST(WsExecutor, OwnExecutorIsNamedAndEndsWithClose) {
  WsPeerServer relay([](WsPeer& p) {
    if (registerPeer(p))
      p.waitClosed();
  });
  const int before = threadsNamed("tarn-ws-io");
  auto t = connectWsWith(Context::background(),
                         handlerOptions(relay.url(), [](IncomingRequest, Responder) {}), kFast);
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_EQ(threadsNamed("tarn-ws-io"), before + 1);
  (void)(*t)->Close();
  EXPECT_EQ(threadsNamed("tarn-ws-io"), before);
}

// Each connect step waits for the executor: on its own thread it is refused at once, before
// anything is dialled.
TEST(WsExecutor, ConnectOnTheExecutorIsRefused) {
  auto exec = std::make_shared<io::Executor>("test-io");
  WsPeerServer relay([](WsPeer& p) { registerPeer(p); });
  Options o = handlerOptions(relay.url(), [](IncomingRequest, Responder) {});
  o.executor = exec;
  std::optional<Result<TransportPtr>> t;
  ASSERT_TRUE(exec->runAndWait([&] { t = connectWsWith(Context::background(), o, kFast); }, 5s));
  ASSERT_TRUE(t && !t->ok());
  EXPECT_NE(t->error().text.find("executor"), std::string::npos) << t->error().text;
  EXPECT_EQ(relay.accepted(), 0);
}

} // namespace
} // namespace tarn::transport::detail
