// The WebSocket transport against a scripted relay on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <vector>

#include <boost/json.hpp>

#include "base/mutex.h"
#include "support/clock_tick.h"
#include "transport/ws_transport.h"
#include "ws_peer.h"

namespace tarn::transport::detail {
namespace {

using namespace std::chrono_literals;
using tarn::ForwardResult;
using tarn::IncomingRequest;
using testing::kClockTick;
using testing::WsPeer;
using testing::WsPeerServer;

const WsTimings kFast{1000ms, 300ms, 15000ms};

// A complete reply. Its "transport" differs from the real one and its "sourceId" from what the
// client sends, so a test can tell where each session field comes from.
constexpr const char* kRegistered =
    R"({"type":"registered","sessionId":"s-1","subdomain":"blue-fox","publicUrl":"https://blue-fox.example","pathUrl":"https://relay.example/t/blue-fox","isStatic":true,"mode":"tunnel","sourceId":"src_9","transport":"grpc"})";

/// Collects callback calls from the transport's threads.
struct Calls {
  // The transport's callbacks append to the vectors under this mutex, so a test must hold it too
  // when it reads them.
  Mutex mu;
  CondVar cv;
  std::vector<std::string> logs TARN_GUARDED_BY(mu);
  std::vector<std::string> disconnects TARN_GUARDED_BY(mu);
  std::vector<IncomingRequest> requests TARN_GUARDED_BY(mu);

  /// `p` runs with `mu` held: annotate it `[&]() TARN_REQUIRES(calls.mu) {...}`.
  template <class Pred> bool waitUntil(Pred p, std::chrono::milliseconds bound = 5s) {
    MutexLock lk(mu);
    // The predicate is checked again after a notification, so a callback that changes the vectors
    // must also notify `cv`. The result is false if the bound passes first.
    return cv.waitFor(lk, bound, p);
  }
};

// The callbacks keep a reference to `calls`, so it must outlive the transport. The tests declare
// it before the transport, which is therefore destroyed first.
Options baseOptions(const std::string& url, Calls& calls) {
  Options o;
  o.APIKey = "key-123";
  o.ServerURL = url;
  o.Mode = "tunnel";
  o.Subdomain = "blue-fox";
  o.LocalTarget = "http://localhost:3000";
  o.OnRequest = [&calls](const Context&, IncomingRequest r) {
    ForwardResult res;
    // The id is copied before `r` is moved into the list below; the relay needs it to match the
    // answer to its request.
    res.RequestID = r.RequestID;
    res.StatusCode = 200;
    {
      MutexLock lk(calls.mu);
      calls.requests.push_back(std::move(r));
    }
    calls.cv.notifyAll();
    return res;
  };
  o.OnLog = [&calls](const std::string& s) {
    MutexLock lk(calls.mu);
    calls.logs.push_back(s);
    calls.cv.notifyAll();
  };
  o.OnDisconnect = [&calls](const std::string& s) {
    MutexLock lk(calls.mu);
    calls.disconnects.push_back(s);
    calls.cv.notifyAll();
  };
  return o;
}

/// Upgrades, reads the registration and answers it.
bool registerPeer(WsPeer& p, const std::string& reply = kRegistered) {
  return p.upgrade() && p.read() && p.write(reply);
}

boost::json::object parseObject(const std::string& text) {
  return boost::json::parse(text).as_object();
}

TEST(WSURL, RewritesSchemeOnceAndAppendsEndpoint) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"https://relay.example", "wss://relay.example/api/v1/tunnels/ws"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/v1/tunnels/ws"},
      {"https://relay.example/base", "wss://relay.example/base/api/v1/tunnels/ws"},
      {"HTTPS://relay.example", "HTTPS://relay.example/api/v1/tunnels/ws"},
      {"Http://relay.example", "Http://relay.example/api/v1/tunnels/ws"},
      {"relay.example", "relay.example/api/v1/tunnels/ws"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(wsUrl(r.in), r.want) << r.in;
}

TEST(WsConnect, SchemesOtherThanWsFailWithoutDialling) {
  WsPeerServer relay([](WsPeer& p) { registerPeer(p); });
  std::string hostPort = relay.url().substr(std::string("http://").size());
  Calls calls;
  for (std::string url :
       {"HTTP://" + hostPort, "HTTPS://" + hostPort, "ftp://" + hostPort, hostPort}) {
    auto t = connectWsWith(Context::background(), baseOptions(url, calls), kFast);
    ASSERT_FALSE(t.ok()) << url;
    EXPECT_FALSE(t.error().text.empty());
  }
  EXPECT_EQ(relay.accepted(), 0);
}

TEST(WsConnect, RegistersWithOneBearerHeaderAndSortedMessage) {
  std::promise<std::string> registration;
  std::promise<std::string> auth;
  std::promise<std::string> target;
  std::promise<std::string> offers;
  WsPeerServer relay([&](WsPeer& p) {
    if (!p.readUpgrade())
      return;
    auth.set_value(p.authorization + "|" + std::to_string(p.authorizationCount));
    target.set_value(p.target);
    offers.set_value(p.extensions + "|" + p.protocol);
    if (!p.accept())
      return;
    registration.set_value(p.read().value_or("<none>"));
    p.write(kRegistered);
    p.read(); // until the client goes
  });
  Calls calls;
  Options o = baseOptions(relay.url() + "/base", calls);
  o.SourceID = "";
  auto t = connectWsWith(Context::background(), o, kFast);
  ASSERT_TRUE(t.ok()) << t.error().text;

  EXPECT_EQ(auth.get_future().get(), "Bearer key-123|1");
  EXPECT_EQ(target.get_future().get(), "/base/api/v1/tunnels/ws");
  EXPECT_EQ(offers.get_future().get(), "|"); // no compression, no subprotocol
  EXPECT_EQ(registration.get_future().get(),
            "{\"apiKey\":\"key-123\",\"localTarget\":\"http://localhost:3000\",\"mode\":\"tunnel\","
            "\"sourceId\":\"\",\"subdomain\":\"blue-fox\",\"type\":\"register\"}\n");

  SessionInfo s = (*t)->Session();
  EXPECT_EQ(s.SessionID, "s-1");
  EXPECT_EQ(s.Subdomain, "blue-fox");
  EXPECT_EQ(s.PublicURL, "https://blue-fox.example");
  EXPECT_EQ(s.PathURL, "https://relay.example/t/blue-fox");
  EXPECT_TRUE(s.IsStatic);
  EXPECT_EQ(s.Transport, "websocket"); // the reply's "transport" key is not read
  EXPECT_EQ(s.Mode, "tunnel");
  EXPECT_EQ(s.SourceID, "src_9");
  (void)(*t)->Close();
}

TEST(WsConnect, RegistrationFailuresCloseTheConnection) {
  struct Row {
    const char* name;
    std::function<void(WsPeer&)> relay;
    std::function<void(const std::string&)> check;
  };
  auto exactly = [](std::string want) {
    return [want](const std::string& got) { EXPECT_EQ(got, want); };
  };
  auto nonEmpty = [](const std::string& got) { EXPECT_FALSE(got.empty()); };
  std::vector<Row> rows = {
      {"error reply: message unchanged",
       [](WsPeer& p) {
         registerPeer(p, R"({"type":"error","message":"Invalid or REVOKED API key"})");
       },
       exactly("Invalid or REVOKED API key")},
      {"error reply without message", [](WsPeer& p) { registerPeer(p, R"({"type":"error"})"); },
       exactly("")},
      {"reply without type", [](WsPeer& p) { registerPeer(p, R"({"sessionId":"s-1"})"); },
       exactly("unexpected ws register response: ")},
      {"reply of another type", [](WsPeer& p) { registerPeer(p, R"({"type":"pong"})"); },
       exactly("unexpected ws register response: pong")},
      {"reply not JSON", [](WsPeer& p) { registerPeer(p, "registered!"); }, nonEmpty},
      {"reply with wrong-typed field",
       [](WsPeer& p) { registerPeer(p, R"({"type":"registered","isStatic":"yes"})"); }, nonEmpty},
      {"relay drops after upgrade",
       [](WsPeer& p) {
         if (p.upgrade())
           p.drop();
       },
       nonEmpty},
      {"endpoint missing",
       [](WsPeer& p) {
         if (p.readUpgrade())
           p.reject(404);
       },
       [](const std::string& got) {
         EXPECT_NE(got.find("404"), std::string::npos) << got;
         // A missing endpoint must let the cascade go on to the next transport.
         std::string lower = got;
         std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
         EXPECT_EQ(lower.find("not found"), std::string::npos) << got;
       }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::promise<bool> clientGone;
    WsPeerServer relay([&](WsPeer& p) {
      row.relay(p);
      // Whatever happened, the client must not keep the connection.
      clientGone.set_value(p.waitClosed());
    });
    Calls calls;
    auto t = connectWsWith(Context::background(), baseOptions(relay.url(), calls), kFast);
    ASSERT_FALSE(t.ok());
    row.check(t.error().text);
    EXPECT_TRUE(clientGone.get_future().get());
  }
}

TEST(WsConnect, SilentRelayTimesOutAndClosesTheConnection) {
  std::promise<bool> clientGone;
  WsPeerServer relay([&](WsPeer& p) {
    if (!p.upgrade() || !p.read())
      return;
    clientGone.set_value(p.waitClosed());
  });
  Calls calls;
  auto start = std::chrono::steady_clock::now();
  auto t = connectWsWith(Context::background(), baseOptions(relay.url(), calls), kFast);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text, "The socket was closed due to a timeout");
  EXPECT_GE(took, kFast.registerReply - kClockTick);
  EXPECT_LT(took, kFast.registerReply + 1500ms);
  EXPECT_TRUE(clientGone.get_future().get());
}

TEST(WsConnect, SilentUpgradeIsBoundedByTheHandshakeTime) {
  WsPeerServer relay([](WsPeer& p) {
    if (p.readUpgrade())
      p.waitClosed();
  });
  Calls calls;
  auto start = std::chrono::steady_clock::now();
  auto t =
      connectWsWith(Context::background(), baseOptions(relay.url(), calls), {300ms, 300ms, 15s});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text, "The socket was closed due to a timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(WsConnect, CancelledContextEndsTheWait) {
  WsPeerServer relay([](WsPeer& p) {
    if (p.upgrade() && p.read())
      p.waitClosed();
  });
  Calls calls;
  {
    Context ctx = Context::withCancel(Context::background());
    ctx.cancel();
    auto t = connectWsWith(ctx, baseOptions(relay.url(), calls), kFast);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text, "context canceled");
  }
  {
    Context ctx = Context::withCancel(Context::background());
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto t = connectWsWith(ctx, baseOptions(relay.url(), calls), {5s, 5s, 15s});
    canceller.join();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text, "context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST(WsSession, BadMessagesAreSkippedAndTheNextOneHandled) {
  std::promise<std::string> response;
  WsPeerServer relay([&](WsPeer& p) {
    if (!registerPeer(p))
      return;
    p.write("not json at all");
    p.write(R"({"type":"http_request","requestId":"bad","headers":{"a":1}})");
    p.write(R"({"type":"pong","timestampMs":1})");
    p.write(R"({"type":"error","message":"quota exceeded"})");
    // Invalid base64: the good prefix is forwarded; a binary message is accepted too.
    p.write(R"({"type":"http_request","requestId":"r1","method":"POST","path":"/hook",)"
            R"("queryString":"x=1","headers":{"X-A":"1"},"rawBodyBase64":"aGVsbG8gd29y!!!!",)"
            R"("sourceId":"src_1","signatureStatus":"valid"})",
            /*binary=*/true);
    response.set_value(p.read().value_or("<none>"));
    p.waitClosed();
  });
  Calls calls;
  auto t = connectWsWith(Context::background(), baseOptions(relay.url(), calls), kFast);
  ASSERT_TRUE(t.ok()) << t.error().text;

  std::string r = response.get_future().get();
  EXPECT_EQ(r, "{\"error\":\"\",\"headers\":null,\"latencyMs\":0,\"rawBodyBase64\":\"\","
               "\"requestId\":\"r1\",\"statusCode\":200,\"type\":\"http_response\"}\n");
  (void)(*t)->Close();
  MutexLock lk(calls.mu);
  ASSERT_EQ(calls.requests.size(), 1u);
  const IncomingRequest& req = calls.requests[0];
  EXPECT_EQ(req.RequestID, "r1");
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Path, "/hook");
  EXPECT_EQ(req.QueryString, "x=1");
  EXPECT_EQ(req.Headers, (HeaderMap{{"X-A", "1"}}));
  EXPECT_EQ(req.RawBody, "hello wor");
  EXPECT_EQ(req.SourceID, "src_1");
  EXPECT_EQ(req.SignatureStatus, "valid");
  EXPECT_EQ(calls.logs, std::vector<std::string>{"[WS error] quota exceeded"});
  EXPECT_TRUE(calls.disconnects.empty());
}

TEST(WsSession, RelayErrorWithoutOnLogIsHarmless) {
  std::promise<std::string> response;
  WsPeerServer relay([&](WsPeer& p) {
    if (!registerPeer(p))
      return;
    p.write(R"({"type":"error","message":"x"})");
    p.write(R"({"type":"http_request","requestId":"r2"})");
    response.set_value(p.read().value_or("<none>"));
    p.waitClosed();
  });
  Calls calls;
  Options o = baseOptions(relay.url(), calls);
  o.OnLog = nullptr;
  o.OnDisconnect = nullptr;
  auto t = connectWsWith(Context::background(), o, kFast);
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_EQ(parseObject(response.get_future().get()).at("requestId"), "r2");
}

TEST(WsSession, KeepAliveCarriesTheWallClock) {
  std::promise<std::string> ping;
  WsPeerServer relay([&](WsPeer& p) {
    if (!registerPeer(p))
      return;
    ping.set_value(p.read().value_or("<none>"));
    p.waitClosed();
  });
  Calls calls;
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto t =
      connectWsWith(Context::background(), baseOptions(relay.url(), calls), {1000ms, 300ms, 50ms});
  ASSERT_TRUE(t.ok()) << t.error().text;
  std::string text = ping.get_future().get();
  ASSERT_EQ(text.substr(0, 15), "{\"timestampMs\":");
  ASSERT_EQ(text.substr(text.size() - 16), ",\"type\":\"ping\"}\n");
  auto stamp = parseObject(text).at("timestampMs").as_int64();
  EXPECT_GE(stamp, before + (50ms - kClockTick).count());
  EXPECT_LT(stamp, before + 3000);
}

TEST(WsSession, RelayEndingTheSessionIsReportedOnce) {
  struct Row {
    const char* name;
    std::function<void(WsPeer&)> end;
    std::string text; // empty: the socket's own words
  } rows[] = {
      {"closing handshake", [](WsPeer& p) { p.closeFrame(); },
       "websocket closed by the relay (code 1001)"},
      {"dropped connection", [](WsPeer& p) { p.drop(); }, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WsPeerServer relay([&](WsPeer& p) {
      if (registerPeer(p))
        row.end(p);
    });
    Calls calls;
    auto t = connectWsWith(Context::background(), baseOptions(relay.url(), calls), kFast);
    ASSERT_TRUE(t.ok()) << t.error().text;
    EXPECT_TRUE(
        calls.waitUntil([&]() TARN_REQUIRES(calls.mu) { return !calls.disconnects.empty(); }));
    std::this_thread::sleep_for(100ms);
    (void)(*t)->Close();
    MutexLock lk(calls.mu);
    ASSERT_EQ(calls.disconnects.size(), 1u);
    EXPECT_FALSE(calls.disconnects[0].empty());
    if (!row.text.empty()) {
      EXPECT_EQ(calls.disconnects[0], row.text);
    }
  }
}

TEST(WsSession, CloseFrameEndsTheSessionAtOnceWhileTcpStaysOpen) {
  std::promise<bool> dropped;
  WsPeerServer relay([&](WsPeer& p) {
    if (!registerPeer(p) || !p.rawCloseFrame(1000, "session expired"))
      return dropped.set_value(false);
    dropped.set_value(p.waitClosed(3s)); // the client answers, then drops TCP itself
  });
  Calls calls;
  auto t = connectWsWith(Context::background(), baseOptions(relay.url(), calls), kFast);
  ASSERT_TRUE(t.ok()) << t.error().text;
  ASSERT_TRUE(
      calls.waitUntil([&]() TARN_REQUIRES(calls.mu) { return !calls.disconnects.empty(); }, 1s))
      << "reported within a second";
  {
    MutexLock lk(calls.mu);
    EXPECT_EQ(calls.disconnects[0], "websocket closed by the relay (code 1000: session expired)");
  }
  EXPECT_TRUE(dropped.get_future().get());
  (void)(*t)->Close();
}

// A relayed request is at most 16 MiB of body: a message announced far past that ends the
// session at once instead of being buffered.
TEST(WsSession, OversizedMessageEndsTheSessionWithoutBufferingIt) {
  WsPeerServer relay([&](WsPeer& p) {
    if (registerPeer(p) && p.rawFrameHead(std::uint64_t{1} << 30))
      p.waitClosed(2s);
  });
  Calls calls;
  auto t = connectWsWith(Context::background(), baseOptions(relay.url(), calls), kFast);
  ASSERT_TRUE(t.ok()) << t.error().text;
  ASSERT_TRUE(
      calls.waitUntil([&]() TARN_REQUIRES(calls.mu) { return !calls.disconnects.empty(); }, 10s));
  (void)(*t)->Close();
  MutexLock lk(calls.mu);
  ASSERT_EQ(calls.disconnects.size(), 1u);
  EXPECT_EQ(calls.disconnects[0], "The WebSocket message exceeded the locally configured limit");
}

TEST(WsSession, LinkWatchKeepsAnAnsweringRelayAndFindsASilentOne) {
  const WsTimings quick{1000ms, 300ms, 100ms}; // lost after 300 ms without a frame
  {
    SCOPED_TRACE("the relay only answers pings");
    std::atomic<bool> stop{false};
    WsPeerServer relay([&](WsPeer& p) {
      if (!registerPeer(p))
        return;
      while (!stop && p.read(2s)) {
      } // each read answers the pings that came before the next keep-alive
    });
    Calls calls;
    auto t = connectWsWith(Context::background(), baseOptions(relay.url(), calls), quick);
    ASSERT_TRUE(t.ok()) << t.error().text;
    std::this_thread::sleep_for(1s);
    stop = true;
    {
      MutexLock lk(calls.mu);
      EXPECT_TRUE(calls.disconnects.empty()) << calls.disconnects.front();
    }
    (void)(*t)->Close();
  }
  {
    SCOPED_TRACE("the relay holds TCP open and reads nothing");
    WsPeerServer relay([&](WsPeer& p) {
      if (registerPeer(p))
        p.waitClosed(3s);
    });
    Calls calls;
    // The watch counts from the last frame, which arrives while connecting: start before it.
    auto start = std::chrono::steady_clock::now();
    auto t = connectWsWith(Context::background(), baseOptions(relay.url(), calls), quick);
    ASSERT_TRUE(t.ok()) << t.error().text;
    ASSERT_TRUE(
        calls.waitUntil([&]() TARN_REQUIRES(calls.mu) { return !calls.disconnects.empty(); }, 10s));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 3 * quick.keepAlive - kClockTick);
    EXPECT_LT(took, 3000ms);
    std::this_thread::sleep_for(100ms);
    MutexLock lk(calls.mu);
    ASSERT_EQ(calls.disconnects.size(), 1u);
    EXPECT_EQ(calls.disconnects[0], "connection lost: no answer from the relay for 300ms");
  }
}

TEST(WsSession, CloseDropsTheConnectionQuietlyAndOnce) {
  std::promise<std::pair<bool, std::string>> gone;
  WsPeerServer relay([&](WsPeer& p) {
    if (!registerPeer(p))
      return;
    std::string seen;
    bool closed = p.waitClosed(3s, &seen);
    gone.set_value({closed, seen});
  });
  Calls calls;
  auto t = connectWsWith(Context::background(), baseOptions(relay.url(), calls), kFast);
  ASSERT_TRUE(t.ok()) << t.error().text;
  (void)(*t)->Close();
  (void)(*t)->Close();
  auto [closed, seen] = gone.get_future().get();
  EXPECT_TRUE(closed);
  EXPECT_EQ(seen, ""); // no closing handshake
  EXPECT_EQ((*t)->Session().SessionID, "s-1");
  std::this_thread::sleep_for(100ms);
  MutexLock lk(calls.mu);
  EXPECT_TRUE(calls.disconnects.empty());
}

TEST(WsSession, ARelayThatStopsReadingStopsGettingRequestsTakenAndCloseStaysPrompt) {
  // Answers of 1 MiB to a relay that reads nothing: those of the first wave are more than the
  // socket buffers and the send queue's high mark hold, so reading pauses (maybe within the
  // first wave); of a second wave at most the one read already pending is taken. Nothing
  // waits for room.
  constexpr int kWave = 24;
  std::promise<void> second, release;
  WsPeerServer relay(
      [&, next = second.get_future().share(), done = release.get_future().share()](WsPeer& p) {
        if (!registerPeer(p))
          return;
        auto wave = [&](int from) {
          for (int i = from; i < from + kWave; ++i)
            p.write(R"({"type":"http_request","requestId":"r)" + std::to_string(i) +
                    R"(","method":"POST","path":"/hook"})");
        };
        wave(0);
        if (next.wait_for(20s) == std::future_status::ready)
          wave(kWave);
        done.wait_for(20s); // reads nothing meanwhile
      });
  Calls calls;
  Options o = baseOptions(relay.url(), calls);
  const Bytes big(std::string(1 << 20, 'a'));
  auto record = o.OnRequest;
  o.OnRequest = [record, big](const Context& ctx, IncomingRequest r) {
    ForwardResult res = record(ctx, std::move(r));
    res.RawBody = big;
    return res;
  };
  auto t = connectWsWith(Context::background(), o, kFast);
  ASSERT_TRUE(t.ok()) << t.error().text;
  // Six answers (1 MiB each, base64 in JSON) are above the 8 MiB mark with none of them sent
  // yet, so reading pauses after no fewer; how many more depends on how fast the socket drains.
  ASSERT_TRUE(
      calls.waitUntil([&]() TARN_REQUIRES(calls.mu) { return calls.requests.size() >= 6; }, 10s));
  std::this_thread::sleep_for(2s); // the first wave's answers are queued, far above the mark
  std::size_t firstWave = 0;
  {
    MutexLock lk(calls.mu);
    firstWave = calls.requests.size();
  }
  second.set_value();
  std::this_thread::sleep_for(1s);
  {
    MutexLock lk(calls.mu);
    EXPECT_LE(calls.requests.size(), firstWave + 1)
        << "requests were taken from a relay that reads nothing";
  }
  auto closed = std::async(std::launch::async, [&] { return (*t)->Close(); });
  EXPECT_EQ(closed.wait_for(5s), std::future_status::ready) << "Close waited for the relay";
  release.set_value();
  closed.wait();
  MutexLock lk(calls.mu);
  EXPECT_TRUE(calls.disconnects.empty());
}

TEST(WsSession, CloseFromTheDisconnectCallbackDoesNotDeadlock) {
  WsPeerServer relay([](WsPeer& p) {
    if (registerPeer(p))
      p.drop();
  });
  Calls calls;
  std::promise<ActiveTransport*> self;
  std::shared_future<ActiveTransport*> selfReady = self.get_future().share();
  std::promise<void> closed;
  Options o = baseOptions(relay.url(), calls);
  o.OnDisconnect = [&, selfReady](const std::string&) {
    if (selfReady.wait_for(5s) != std::future_status::ready)
      return;
    (void)selfReady.get()->Close();
    closed.set_value();
  };
  auto t = connectWsWith(Context::background(), o, kFast);
  ASSERT_TRUE(t.ok()) << t.error().text;
  self.set_value(t->get());
  EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
}

TEST(WsSession, CancelledCallerStopsReportsButNotRequests) {
  std::promise<std::string> response;
  std::promise<void> cancelled;
  WsPeerServer relay([&](WsPeer& p) {
    if (!registerPeer(p))
      return;
    cancelled.get_future().wait_for(5s);
    p.write(R"({"type":"http_request","requestId":"after-cancel"})");
    response.set_value(p.read().value_or("<none>"));
    p.drop();
  });
  Calls calls;
  Context ctx = Context::withCancel(Context::background());
  auto t = connectWsWith(ctx, baseOptions(relay.url(), calls), kFast);
  ASSERT_TRUE(t.ok()) << t.error().text;
  ctx.cancel();
  cancelled.set_value();
  EXPECT_EQ(parseObject(response.get_future().get()).at("requestId"), "after-cancel");
  std::this_thread::sleep_for(200ms);
  MutexLock lk(calls.mu);
  EXPECT_TRUE(calls.disconnects.empty());
}

} // namespace
} // namespace tarn::transport::detail
