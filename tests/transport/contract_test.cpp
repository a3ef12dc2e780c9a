// What every transport promises its caller, run against the stand-in relay's endpoint for
// each protocol (gRPC and WebSocket also with their forwards on the event loop, to a real
// local target): requests and answers byte for byte, forwards not held back by a slow one
// (in order over long polling), a Close that is bounded and leaves no callback running, one
// report when the relay ends the session and none after Close or the caller's cancellation.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "forwarder/forwarder.h"
#include "relay/grpc_endpoint.h"
#include "relay/relay.h"
#include "relay/ws_endpoint.h"
#include "support/http_server.h"
#include "support/transport_fixture.h"
#include "support/tunnel_helpers.h"
#include "transport/detail.h"
#include "transport/grpc_transport.h"
#include "transport/ws_transport.h"

namespace tarn::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarn::testing::eventually;

constexpr const char* kKey = "tk_contract";

struct Flavour {
  const char* name;
  const char* protocol;  // which transport to connect
  const char* transport; // SessionInfo.Transport
  bool concurrent;       // several forwards at once; else strictly one after another
  bool async;            // forwards go through Handle to a real local target
};

const Flavour kFlavours[] = {
    {"grpc", "grpc", "grpc", true, false},       {"ws", "ws", "websocket", true, false},
    {"poll", "poll", "http-poll", false, false}, {"grpc_async", "grpc", "grpc", true, true},
    {"ws_async", "ws", "websocket", true, true},
};

void PrintTo(const Flavour& f, std::ostream* os) {
  *os << f.name;
}

using Handler = std::function<ForwardResult(const Context&, IncomingRequest)>;

ForwardResult echo(const Context&, IncomingRequest in) {
  ForwardResult r;
  r.RequestID = in.RequestID;
  r.StatusCode = 201;
  r.Headers = HeaderMap{
      {"x-method", in.Method},
      {"x-path", in.Path},
      {"x-query", in.QueryString},
      {"x-sig", in.Headers && in.Headers->count("X-Sig") ? in.Headers->at("X-Sig") : "none"}};
  r.RawBody = in.RawBody;
  r.LatencyMs = 3;
  return r;
}

std::string header(const http::Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0)
      return v;
  return "";
}

class TransportContract : public tarn::testing::TransportTest,
                          public ::testing::WithParamInterface<Flavour> {
protected:
  void SetUp() override {
    relay::RelayConfig cfg;
    cfg.hub.apiKeys = {kKey};
    cfg.relayTimeout = 20s;
    startRelay(cfg, {.ws = true, .grpc = true});
  }

  Options options(Handler onRequest = echo) {
    Options o = tunnelOptions(kKey, "mine");
    if (GetParam().async)
      return asyncOptions(std::move(o), std::move(onRequest));
    o.OnRequest = [this, f = std::move(onRequest)](const Context& ctx, IncomingRequest in) {
      ++calls_;
      auto r = f(ctx, std::move(in));
      ++returned_;
      return r;
    };
    return o;
  }

  // The handler answers as a local HTTP target, reached through a forward loop the test owns
  // as a session would; it sees the forwards' context, so stopping them shows there.
  Options asyncOptions(Options o, Handler onRequest) {
    o.OnRequest = [](const Context&, IncomingRequest) -> ForwardResult {
      ADD_FAILURE() << "the blocking path was taken";
      return {};
    };
    // Threads enough for every forward of the slow tests to wait in the handler at once.
    target_ = std::make_unique<tarn::testing::HttpServer>(
        tarn::testing::HttpServer::Options{.threads = 320},
        [this, f = std::move(onRequest)](const tarn::testing::RecordedRequest& r) {
          IncomingRequest in;
          const auto q = r.target.find('?');
          in.Method = r.method;
          in.Path = r.target.substr(0, q);
          in.QueryString = q == std::string::npos ? "" : r.target.substr(q + 1);
          in.Headers = HeaderMap(r.headers.begin(), r.headers.end());
          in.RawBody = r.body;
          ForwardResult res = f(forwardCtx(), std::move(in));
          tarn::testing::Reply reply;
          reply.status = static_cast<int>(res.StatusCode);
          if (res.Headers)
            reply.headers.assign(res.Headers->begin(), res.Headers->end());
          reply.body = std::string(res.RawBody.view());
          return reply;
        });
    // One forward loop for the test, as a session keeps one across its transports.
    forwarder_ = std::make_unique<forwarder::Forwarder>(Context::background());
    {
      std::lock_guard lk(ctxMu_);
      forwardCtx_ = forwarder_->context();
    }
    o.Handle = [this, url = target_->url()](IncomingRequest in, Responder responder) {
      ++calls_;
      forwarder_->forward(url, std::move(in), forwarder::ForwardOptions{},
                          [this, responder = std::make_shared<Responder>(std::move(responder))](
                              IncomingRequest, ForwardResult res) {
                            responder->send(std::move(res));
                            ++returned_;
                          });
    };
    return o;
  }

  Context forwardCtx() {
    std::lock_guard lk(ctxMu_);
    return forwardCtx_;
  }

  Result<TransportPtr> connect(Options o, const Context& ctx = Context::background()) {
    const std::string name = GetParam().protocol;
    if (name == "grpc")
      return detail::connectGrpcWith(ctx, std::move(o), detail::GrpcTimings{2s, 15s});
    if (name == "ws")
      return detail::connectWsWith(ctx, std::move(o), detail::WsTimings{2000ms, 2000ms, 15000ms});
    detail::PollTimings t = tarn::testing::fastPollTimings();
    t.retryDelay = 100ms;
    return detail::connectPollWith(ctx, std::move(o), t);
  }

  Result<http::Response> send(const std::string& pathAndQuery, const std::string& body,
                              http::HeaderList headers = {},
                              std::chrono::milliseconds limit = 15s) {
    return tarn::testing::sendRequest("POST", relay_->ingressUrl() + pathAndQuery, body,
                                      std::move(headers), limit);
  }

  std::atomic<int> calls_{0};
  std::atomic<int> returned_{0};
  std::mutex ctxMu_;
  Context forwardCtx_ = Context::background();        // the latest the transport gave
  std::unique_ptr<tarn::testing::HttpServer> target_; // async flavours' local target
  std::unique_ptr<forwarder::Forwarder> forwarder_;
};

TEST_P(TransportContract, RequestsAndAnswersTravelByteForByte) {
  auto t = connect(options());
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_EQ((*t)->Session().Transport, GetParam().transport);
  EXPECT_EQ((*t)->Session().PathURL, relay_->ingressUrl() + "/t/mine");

  std::string body;
  for (int i = 0; i < 256; ++i)
    body.push_back(static_cast<char>(i));
  body += std::string(300000, '\xff');
  std::vector<std::thread> senders;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&, i] {
      const std::string mine = body + std::to_string(i);
      auto res = send("/t/mine/hooks/" + std::to_string(i) + "?a=1&b=%20", mine,
                      {{"X-Sig", "sig" + std::to_string(i)}});
      if (!res.ok())
        return;
      good += res->status == 201 && res->body == mine &&
              header(*res, "x-path") == "/hooks/" + std::to_string(i) &&
              header(*res, "x-query") == "a=1&b=%20" && header(*res, "x-method") == "POST" &&
              header(*res, "x-sig") == "sig" + std::to_string(i);
    });
  }
  for (auto& th : senders)
    th.join();
  EXPECT_EQ(good.load(), 8);
  (void)(*t)->Close();
  EXPECT_TRUE(disconnects().empty());
}

// Over gRPC and WebSocket a slow local target holds back nothing: more forwards run at once
// than any fixed thread cap would allow. Long polling forwards one after another, in order.
TEST_P(TransportContract, SlowForwardsDoNotWaitForEachOther) {
  const int n = GetParam().concurrent ? 300 : 4;
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, maxInFlight = 0;
  bool release = false;
  std::vector<std::string> order;
  auto t = connect(options([&](const Context& ctx, IncomingRequest in) {
    std::unique_lock lk(mu);
    order.push_back(in.Path);
    maxInFlight = std::max(maxInFlight, ++inFlight);
    cv.notify_all();
    // Concurrent transports: each waits until all are in; long polling: a short pause.
    cv.wait_for(lk, GetParam().concurrent ? 20s : 150ms,
                [&] { return release || ctx.cancelled(); });
    --inFlight;
    lk.unlock();
    return echo(ctx, std::move(in));
  }));
  ASSERT_TRUE(t.ok()) << t.error().text;
  std::vector<std::thread> senders;
  std::atomic<int> good{0};
  for (int i = 0; i < n; ++i) {
    senders.emplace_back([&, i] {
      auto res = send("/t/mine/" + std::to_string(i), "x", {}, 30s);
      good += res.ok() && res->status == 201;
    });
    if (!GetParam().concurrent) {
      // Arrival order is the sending order: the next one leaves once this one is taken (the
      // forward then still pauses, so the next waits at the relay). A fixed gap between
      // sends let a sender thread that started late on a loaded machine overtake.
      std::unique_lock lk(mu);
      EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return order.size() == std::size_t(i) + 1; }));
    }
  }
  if (GetParam().concurrent) {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 25s, [&] { return inFlight == n; })) << inFlight;
    release = true;
    cv.notify_all();
  }
  for (auto& th : senders)
    th.join();
  EXPECT_EQ(good.load(), n);
  std::lock_guard lk(mu);
  if (GetParam().concurrent) {
    EXPECT_EQ(maxInFlight, n);
  } else {
    EXPECT_EQ(maxInFlight, 1);
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(order.at(i), "/" + std::to_string(i));
  }
  (void)(*t)->Close();
}

// A forward that does not end on its own is cancelled through its context once Close has
// waited its grace; when Close returns, no callback runs any more.
TEST_P(TransportContract, CloseIsBoundedAndLeavesNothingRunning) {
  std::atomic<bool> entered{false}, sawCancel{false};
  auto t = connect(options([&](const Context& ctx, IncomingRequest in) {
    entered = true;
    sawCancel = ctx.waitFor(30s);
    return echo(ctx, std::move(in));
  }));
  ASSERT_TRUE(t.ok()) << t.error().text;
  std::thread sender([&] { (void)send("/t/mine/stuck", "x", {}, 20s); });
  ASSERT_TRUE(eventually([&] { return entered.load(); }, 10s));
  const auto t0 = Clock::now();
  (void)(*t)->Close();
  if (forwarder_)
    forwarder_->stop(); // the forwards belong to their session, which ends them after Close
  EXPECT_LT(Clock::now() - t0, 10s);
  // A local target's handler runs on the target's thread, which sees the cancel on its own.
  EXPECT_TRUE(GetParam().async ? eventually([&] { return sawCancel.load(); }, 10s)
                               : sawCancel.load());
  EXPECT_EQ(calls_.load(), returned_.load()) << "a callback still runs after Close";
  (void)(*t)->Close();
  EXPECT_EQ((*t)->Session().Transport, GetParam().transport) << "the session stays readable";
  relay_->hub().endSession((*t)->Session().SessionID, "gone"); // the sender is answered
  sender.join();
  EXPECT_TRUE(disconnects().empty());
}

// One stated limit on every transport: a 16 MiB request body reaches the handler whole; a
// larger one gets 502 from the relay and the session carries on.
TEST_P(TransportContract, LargestRelayedRequestArrivesAndALargerOneIsRefused) {
  std::atomic<std::size_t> seen{0};
  auto t = connect(options([&](const Context& ctx, IncomingRequest in) {
    seen = in.RawBody.size();
    ForwardResult r = echo(ctx, std::move(in));
    r.RawBody = std::to_string(seen.load());
    return r;
  }));
  ASSERT_TRUE(t.ok()) << t.error().text;
  const std::size_t limit = 16u << 20;
  auto ok = send("/t/mine/big", std::string(limit, 'q'), {}, 60s);
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ(ok->status, 201);
  EXPECT_EQ(ok->body, std::to_string(limit));
  auto over = send("/t/mine/bigger", std::string(limit + 1, 'q'), {}, 60s);
  ASSERT_TRUE(over.ok()) << over.error().text;
  EXPECT_EQ(over->status, 502);
  auto after = send("/t/mine/after", "x");
  ASSERT_TRUE(after.ok()) << after.error().text;
  EXPECT_EQ(after->status, 201);
  EXPECT_TRUE(disconnects().empty());
  (void)(*t)->Close();
}

TEST_P(TransportContract, RelayEndingTheSessionIsReportedOnce) {
  auto t = connect(options());
  ASSERT_TRUE(t.ok()) << t.error().text;
  relay_->hub().endSession((*t)->Session().SessionID, "ended by the operator");
  ASSERT_TRUE(eventually([&] { return !disconnects().empty(); }, 10s));
  std::this_thread::sleep_for(300ms); // and no second report
  EXPECT_EQ(disconnects().size(), 1u);
  EXPECT_FALSE(disconnects().at(0).empty());
  (void)(*t)->Close();
  EXPECT_EQ(disconnects().size(), 1u);
}

TEST_P(TransportContract, CallerCancellationEndsTheTunnelWithoutAReport) {
  Context ctx = Context::withCancel(Context::background());
  auto t = connect(options(), ctx);
  ASSERT_TRUE(t.ok()) << t.error().text;
  ctx.cancel();
  std::this_thread::sleep_for(300ms);
  const auto t0 = Clock::now();
  (void)(*t)->Close();
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_TRUE(disconnects().empty());
}

INSTANTIATE_TEST_SUITE_P(AllTransports, TransportContract, ::testing::ValuesIn(kFlavours),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace tarn::transport
