// The gRPC transport against the stand-in relay's grpc++ endpoint on 127.0.0.1: our frames
// and our HTTP/2 client against the reference server and protobuf library.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "certs.h"
#include "http/http.h"
#include "relay/grpc_endpoint.h"
#include "relay/relay.h"
#include "support/clock_tick.h"
#include "support/transport_fixture.h"
#include "support/tunnel_helpers.h"
#include "tcp_proxy.h"
#include "transport/detail.h"
#include "transport/grpc_transport.h"

namespace tarn::transport {
namespace {

using namespace std::chrono_literals;
using tarn::testing::eventually;
using tarn::testing::kClockTick;

// The one key the hub is given in SetUp; a registration with another key is refused.
constexpr const char* kKey = "key-one";

// Sends the request's body and method back so that a test can compare them with what it sent.
// RequestID is copied to tie the answer to its request.
ForwardResult echo(IncomingRequest in) {
  ForwardResult r;
  r.RequestID = in.RequestID;
  r.StatusCode = 200;
  r.Headers = HeaderMap{{"x-method", in.Method}};
  r.RawBody = in.RawBody;
  r.LatencyMs = 12;
  return r;
}

class GrpcTransportTest : public tarn::testing::TransportTest {
protected:
  void SetUp() override {
    relay::RelayConfig cfg;
    cfg.hub.apiKeys = {kKey};
    // Asking for this subdomain with kKey yields a static session. options() does not ask for it,
    // so other sessions have IsStatic false.
    cfg.hub.reserved = {{"static-one", kKey}};
    // How long the relay waits for an answer before it replies 504. It is shorter than the
    // 10-second default of sendRequest, so the sender sees that status and not its own timeout.
    cfg.relayTimeout = 3s;
    startRelay(cfg, {.grpc = true});
  }

  void startEndpoint(relay::GrpcEndpointConfig cfg) { startGrpc(std::move(cfg)); }

  // Lets a test pass a handler that takes no context; tests that need a different address, key or
  // preference change the returned copy.
  Options options(std::function<ForwardResult(IncomingRequest)> onRequest = echo) {
    Options o = tunnelOptions(kKey, "");
    o.OnRequest = [f = std::move(onRequest)](const Context&, IncomingRequest in) {
      return f(std::move(in));
    };
    return o;
  }

  /// Options whose gRPC connection runs through `proxy`, which stands in front of grpc_.
  Options throughProxy(const tarn::testing::TcpProxy& proxy) {
    Options o = options();
    o.GRPCAddress = "127.0.0.1:" + std::to_string(proxy.port());
    return o;
  }

  static detail::GrpcTimings fast() {
    detail::GrpcTimings t;
    t.handshakeTimeout = 300ms;
    t.pingInterval = 100ms;
    return t;
  }

  Result<TransportPtr> connect(Options o, const Context& ctx = Context::background(),
                               detail::GrpcTimings t = fast()) {
    return detail::connectGrpcWith(ctx, std::move(o), t);
  }

  /// One request to the session's public path URL.
  Result<http::Response> send(const SessionInfo& s, const std::string& pathAndQuery,
                              const std::string& body = "") {
    return tarn::testing::sendRequest("POST", s.PathURL + pathAndQuery, body);
  }
};

TEST(GrpcChannelChoice, TlsOnlyForHttpsInAnyCase) {
  struct Row {
    std::string url;
    bool tls;
  };
  for (const Row& row :
       {Row{"https://relay.example", true}, Row{"HTTPS://relay.example", true},
        Row{"HtTpS://x", true}, Row{"https://", true}, Row{"http://relay.example", false},
        Row{"", false}, Row{"https:/relay.example", false}, Row{"grpcs://relay", false},
        Row{" https://relay", false}}) {
    auto o = detail::grpcChannelOptions(row.url);
    EXPECT_EQ(o.credentials.tls, row.tls) << '"' << row.url << '"';
    EXPECT_EQ(o.contentSubtype, "proto");
  }
}

TEST_F(GrpcTransportTest, TlsOrPlaintextAgainstTheRelay) {
  auto pki = tarn::testing::makeTestPki({"IP:127.0.0.1"});
  struct Row {
    const char* name;
    bool relayTls;
    std::string serverURL;
    std::string error; // prefix; empty: registers
  };
  const Row rows[] = {
      {"plaintext relay, http", false, "http://relay.test", ""},
      {"plaintext relay, no server URL", false, "", ""},
      {"plaintext relay, HTTPS", false, "HTTPS://relay.test",
       "rpc error: code = Unavailable desc = connection error: tls: "},
      {"TLS relay, https", true, "https://relay.test", ""},
      {"TLS relay, http", true, "http://relay.test", "rpc error: code = Unavailable desc = "},
  };
  tarn::grpc::setTestRootCertificates(pki.caPem);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    relay::GrpcEndpointConfig cfg;
    if (row.relayTls) {
      cfg.certPem = pki.certPem;
      cfg.keyPem = pki.keyPem;
    }
    startEndpoint(cfg);
    Options o = options();
    o.ServerURL = row.serverURL;
    auto t = connect(o, Context::background(), {2s, 15s});
    if (row.error.empty()) {
      ASSERT_TRUE(t.ok()) << t.error().text;
      EXPECT_EQ((*t)->Session().Transport, "grpc");
      auto r = send((*t)->Session(), "/x", "over " + row.serverURL);
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r->body, "over " + row.serverURL);
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_TRUE(t.error().text.starts_with(row.error)) << t.error().text;
    }
  }
  tarn::grpc::setTestRootCertificates("");
}

// Runs one registration per row and checks either the session the relay assigned or the exact
// error text. Rows that leave an open call behind, by Close or by a timeout, must also show it as
// cancelled on the relay's side.
TEST_F(GrpcTransportTest, RegistrationOutcomes) {
  struct Row {
    const char* name;
    relay::GrpcFaults faults;
    std::string key;
    std::string error; // empty: registers
  };
  std::vector<Row> rows;
  rows.push_back({"accepted", {}, kKey, ""});
  rows.push_back({"key refused by the hub", {}, "wrong-key", relay::kInvalidKey});
  {
    relay::GrpcFaults f;
    f.refuseWith = "Subdomain busy, try later";
    rows.push_back({"refused with a message", f, kKey, "Subdomain busy, try later"});
  }
  {
    relay::GrpcFaults f;
    // The error member wins over Registered when a frame holds both, so this row must fail.
    f.errorWithRegistered = true;
    rows.push_back({"Error and Registered in one frame", f, kKey, "both members"});
  }
  {
    relay::GrpcFaults f;
    // Session().Transport must still read "grpc": it names the transport in use, not what the
    // relay claims.
    f.registeredTransport = "ws";
    rows.push_back({"relay names another transport", f, kKey, ""});
  }
  {
    relay::GrpcFaults f;
    f.silent = true;
    rows.push_back(
        {"silent relay", f, kKey, "gRPC handshake timed out (" + grpc_->address() + ")"});
  }
  // The relay's cancelled count as last seen. It grows over the whole test, so a row checks for an
  // increase and not for a fixed number.
  int cancelled = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    grpc_->armFaults(row.faults);
    Options o = options();
    o.APIKey = row.key;
    auto t0 = std::chrono::steady_clock::now();
    auto t = connect(o);
    if (row.error.empty()) {
      ASSERT_TRUE(t.ok()) << t.error().text;
      SessionInfo s = (*t)->Session();
      EXPECT_EQ(s.Transport, "grpc");
      // The session's fields are compared with the hub's own record, which shows that they were
      // taken from the relay's reply.
      auto rec = relay_->hub().find(s.SessionID);
      ASSERT_TRUE(rec);
      EXPECT_EQ(s.Subdomain, rec->record().subdomain);
      EXPECT_EQ(s.PublicURL, rec->record().publicUrl);
      EXPECT_EQ(s.PathURL, rec->record().pathUrl);
      EXPECT_EQ(s.Mode, "tunnel");
      EXPECT_FALSE(s.IsStatic);
      (void)(*t)->Close();
      // The cancel crosses the connection after Close, so the relay's count has to be polled.
      EXPECT_TRUE(eventually([&] { return grpc_->cancelledCalls() > cancelled; }))
          << "the relay sees the call cancelled";
      cancelled = grpc_->cancelledCalls();
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().text, row.error);
      if (row.faults.silent) {
        // A silent relay must be given the full 300 ms; kClockTick allows for a coarse clock that
        // makes the wait look slightly shorter.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms - kClockTick);
        EXPECT_TRUE(eventually([&] { return grpc_->cancelledCalls() > cancelled; }));
        cancelled = grpc_->cancelledCalls();
      }
    }
  }
  // Neither a refused registration nor the tunnel's own Close counts as a lost connection.
  EXPECT_TRUE(disconnects().empty());
}

TEST_F(GrpcTransportTest, StaticSubdomainAndCallerCancellation) {
  Options o = options();
  o.Subdomain = "static-one";
  auto t = connect(o);
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_TRUE((*t)->Session().IsStatic);
  EXPECT_EQ((*t)->Session().Subdomain, "static-one");
  (void)(*t)->Close();

  // The caller gives up while the relay is silent: its context's error, promptly. The cancel
  // waits for the relay to hold the registration: one that comes while the call is still being
  // opened is the gRPC client's status instead (below).
  relay::GrpcFaults f;
  f.silent = true;
  grpc_->armFaults(f);
  Context ctx = Context::withCancel(Context::background());
  const int read = grpc_->registrationsRead();
  auto canceller = std::async(std::launch::async, [&] {
    const bool held = eventually([&] { return grpc_->registrationsRead() > read; });
    ctx.cancel();
    return held;
  });
  auto r = connect(options(), ctx, {5s, 15s});
  EXPECT_TRUE(canceller.get()) << "the relay read the registration";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "context canceled");

  // Cancelled before the call could be opened: the gRPC client's own status.
  Context gone = Context::withCancel(Context::background());
  gone.cancel();
  auto early = connect(options(), gone, {5s, 15s});
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text, "rpc error: code = Canceled desc = context canceled");
}

// The relay refuses a message above 4 MiB and would end the call: an answer whose body
// reaches that size is cut so the whole frame fits, the cut is logged, the session lives on.
TEST_F(GrpcTransportTest, AnswerNearTheMessageLimitIsCutToFit) {
  auto t = connect(options([&](IncomingRequest in) {
    ForwardResult r = echo(in);
    r.RawBody = in.Path == "/big" ? std::string(4u << 20, 'a') : std::string("small");
    return r;
  }));
  ASSERT_TRUE(t.ok()) << t.error().text;
  auto big = send((*t)->Session(), "/big");
  ASSERT_TRUE(big.ok()) << big.error().text;
  EXPECT_EQ(big->status, 200);
  EXPECT_LT(big->body.size(), 4u << 20);
  EXPECT_GT(big->body.size(), (4u << 20) - 200);
  EXPECT_EQ(big->body.find_first_not_of('a'), std::string::npos);
  auto after = send((*t)->Session(), "/after");
  ASSERT_TRUE(after.ok()) << after.error().text;
  EXPECT_EQ(after->body, "small");
  EXPECT_TRUE(disconnects().empty());
  auto l = logs();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("4 MiB"), std::string::npos) << l[0];
  (void)(*t)->Close();
}

TEST_F(GrpcTransportTest, ErrorFramesAreLoggedAndRequestsKeepFlowing) {
  relay::GrpcFaults f;
  f.errorsAfterRegistration = {"maintenance at noon", "then at one", "then at two"};
  grpc_->armFaults(f);
  auto t = connect(options());
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_TRUE(eventually([&] { return logs().size() >= 3; }));
  EXPECT_EQ(logs(),
            (std::vector<std::string>{"[gRPC error] maintenance at noon",
                                      "[gRPC error] then at one", "[gRPC error] then at two"}))
      << "in the order they came";
  grpc_->sendError("second notice");
  for (int i = 0; i < 3; ++i) {
    auto r = send((*t)->Session(), "/n" + std::to_string(i), "ping " + std::to_string(i));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->body, "ping " + std::to_string(i));
  }
  EXPECT_TRUE(eventually([&] { return logs().size() == 4; }));
  EXPECT_EQ(logs().back(), "[gRPC error] second notice");
  EXPECT_TRUE(disconnects().empty());
}

// The relay sends a burst of frames in one flush; the last one must still leave at once, with
// no later frame (no ping is sent here) to push it out.
TEST_F(GrpcTransportTest, TheLastFrameOfABurstArrivesWithoutLaterTraffic) {
  relay::GrpcFaults f;
  f.errorsAfterRegistration = {"one", "two", "three"};
  grpc_->armFaults(f);
  detail::GrpcTimings quiet = fast();
  quiet.pingInterval = std::chrono::hours(1);
  auto t = connect(options(), Context::background(), quiet);
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_TRUE(eventually([&] { return logs().size() >= 3; }));
  EXPECT_EQ(logs(), (std::vector<std::string>{"[gRPC error] one", "[gRPC error] two",
                                              "[gRPC error] three"}));
  (void)(*t)->Close();
}

// A frame can hold an error and a request together. With OnLog the error is logged and the request
// dropped; without it there is nobody to tell, so the request is served.
TEST_F(GrpcTransportTest, ErrorAndRequestInOneFrame) {
  struct Row {
    const char* name;
    bool withOnLog;
  };
  for (const Row& row :
       {Row{"with OnLog: logged, not forwarded", true}, Row{"without OnLog: forwarded", false}}) {
    SCOPED_TRACE(row.name);
    // The record is shared by both rows, and the exact comparison of logs() below needs it empty.
    reports_.clear();
    std::atomic<int> forwarded{0};
    relay::GrpcFaults f;
    f.errorWithFirstRequest = true;
    grpc_->armFaults(f);
    Options o = options([&](IncomingRequest in) {
      ++forwarded;
      return echo(std::move(in));
    });
    if (!row.withOnLog)
      o.OnLog = nullptr;
    auto t = connect(o);
    ASSERT_TRUE(t.ok()) << t.error().text;
    auto first = send((*t)->Session(), "/first", "1");
    ASSERT_TRUE(first.ok());
    if (row.withOnLog) {
      // Nothing answers the dropped request, so this reply comes only when the relay's 3-second
      // relayTimeout runs out.
      EXPECT_EQ(first->status, 504) << "the relay gave up waiting";
      EXPECT_EQ(forwarded, 0);
      EXPECT_EQ(logs(), std::vector<std::string>{"[gRPC error] request with an error"});
    } else {
      EXPECT_EQ(first->status, 200);
      EXPECT_EQ(forwarded, 1);
    }
    // The armed fault touches the first request only; this one shows that the session outlived it.
    auto second = send((*t)->Session(), "/second", "2");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->body, "2");
    (void)(*t)->Close();
  }
}

// However the call ends, the caller gets one report whose text follows the way it ended.
TEST_F(GrpcTransportTest, RelayEndingTheCallIsReportedOnce) {
  struct Row {
    const char* name;
    std::function<void(relay::GrpcEndpoint&)> end;
    std::string text; // a prefix when it ends with "*"
  };
  // Status 0 is a clean end and reads "EOF", while 14 is gRPC's Unavailable. The percent sign is
  // there because gRPC percent-encodes status messages on the wire, so the text must come back
  // decoded.
  const Row rows[] = {
      {"OK status", [](relay::GrpcEndpoint& e) { e.endCalls(0, ""); }, "EOF"},
      {"error status",
       [](relay::GrpcEndpoint& e) { e.endCalls(14, "relay restarting, 100% sure"); },
       "rpc error: code = Unavailable desc = relay restarting, 100% sure"},
      {"undecodable bytes",
       [](relay::GrpcEndpoint& e) {
         relay::GrpcFaults f;
         f.garbageAfterRegistration = true;
         e.armFaults(f);
       },
       "rpc error: code = Internal desc = grpc: failed to unmarshal the received message: *"},
      {"server going away", [](relay::GrpcEndpoint& e) { e.stop(); }, "rpc error: code = *"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own endpoint, because the rows before it may have ended its calls or armed
    // a fault on it.
    startEndpoint({});
    reports_.clear();
    // The garbage follows the registration, so this fault must be armed before connect. The other
    // ways to end need a session that is already up.
    bool before = std::string(row.name) == "undecodable bytes";
    if (before)
      row.end(*grpc_);
    auto t = connect(options());
    ASSERT_TRUE(t.ok()) << t.error().text;
    if (!before)
      row.end(*grpc_);
    ASSERT_TRUE(eventually([&] { return !disconnects().empty(); }));
    std::this_thread::sleep_for(200ms); // and no second report
    auto d = disconnects();
    ASSERT_EQ(d.size(), 1u);
    // The star is only a marker: it is dropped and the remaining text must match the start of the
    // report.
    if (row.text.ends_with("*"))
      EXPECT_TRUE(d[0].starts_with(row.text.substr(0, row.text.size() - 1))) << d[0];
    else
      EXPECT_EQ(d[0], row.text);
    (void)(*t)->Close();
  }
}

TEST_F(GrpcTransportTest, CloseTwiceOrCallerCancelReportsNothing) {
  auto t = connect(options());
  ASSERT_TRUE(t.ok()) << t.error().text;
  (void)(*t)->Close();
  (void)(*t)->Close();
  EXPECT_TRUE(eventually([&] { return grpc_->cancelledCalls() == 1; }));
  EXPECT_EQ((*t)->Session().Transport, "grpc") << "the session stays readable";

  Context ctx = Context::withCancel(Context::background());
  auto t2 = connect(options(), ctx);
  ASSERT_TRUE(t2.ok()) << t2.error().text;
  ctx.cancel();
  EXPECT_TRUE(eventually([&] { return grpc_->cancelledCalls() == 2; }));
  std::this_thread::sleep_for(100ms);
  (void)(*t2)->Close();
  EXPECT_TRUE(disconnects().empty());
}

TEST_F(GrpcTransportTest, KeepAlivePings) {
  auto t = connect(options());
  ASSERT_TRUE(t.ok()) << t.error().text;
  // Three pings take about 300 ms at the 100 ms interval; the 2-second limit leaves room for a
  // slow machine.
  EXPECT_TRUE(eventually([&] { return grpc_->pings() >= 3; }, 2s));
  // By now several ping answers have been read on the same connection, and they must not disturb
  // the request traffic.
  auto r = send((*t)->Session(), "/after-pongs", "still fine");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "still fine");
  (void)(*t)->Close();
  int n = grpc_->pings();
  // Long enough for about three more pings if Close had left the timer running.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(grpc_->pings(), n) << "no pings after Close";
}

// The proxy can stop passing bytes while both TCP connections stay open, so only missing ping
// answers can reveal the dead link.
TEST_F(GrpcTransportTest, SilentLinkIsFoundDeadWithinThreePeriods) {
  tarn::testing::TcpProxy proxy(grpc_->port());
  Options o = throughProxy(proxy);
  auto t = connect(o);
  ASSERT_TRUE(t.ok()) << t.error().text;
  // 500 ms is longer than the 300 ms limit, so a transport that failed to count the answers would
  // already have reported a loss.
  std::this_thread::sleep_for(500ms); // several periods of pings and answers
  EXPECT_TRUE(disconnects().empty());
  auto r = send((*t)->Session(), "/before", "alive");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "alive");

  proxy.freeze(true); // TCP stays open, nothing passes
  auto frozen = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !disconnects().empty(); }, 3s));
  auto took = std::chrono::steady_clock::now() - frozen;
  // The 300 ms run from the last answer, which may be up to 100 ms older than the freeze. That
  // leaves 200 ms at the earliest, and 190 allows for timer error.
  EXPECT_GE(took, 190ms) << "the last answer came at most one period before";
  EXPECT_LT(took, 1500ms);
  std::this_thread::sleep_for(200ms);
  auto d = disconnects();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], "rpc error: code = Unavailable desc = connection lost: no answer from the "
                  "server for 300ms");
  (void)(*t)->Close();
}

TEST_F(GrpcTransportTest, RelayRestartedOnTheSamePortOrEndingTheSession) {
  auto t = connect(options());
  ASSERT_TRUE(t.ok()) << t.error().text;
  const int port = grpc_->port();
  grpc_->stop();
  ASSERT_TRUE(eventually([&] { return disconnects().size() == 1; }));
  EXPECT_FALSE(connect(options()).ok()) << "nothing listens while stopped";
  ASSERT_TRUE(grpc_->start().ok());
  EXPECT_EQ(grpc_->port(), port);
  (void)(*t)->Close();

  auto t2 = connect(options());
  ASSERT_TRUE(t2.ok()) << t2.error().text;
  auto r = send((*t2)->Session(), "/again", "back");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "back");
  relay_->hub().endSession((*t2)->Session().SessionID, "ended by the operator");
  ASSERT_TRUE(eventually([&] { return disconnects().size() == 2; }));
  EXPECT_EQ(disconnects()[1], "EOF");
  (void)(*t2)->Close();

  relay_->hub().revokeKey(kKey);
  auto t3 = connect(options());
  ASSERT_FALSE(t3.ok());
  EXPECT_EQ(t3.error().text, "invalid or revoked api key");
  EXPECT_TRUE(isRelayRefusal(t3.error())) << "the relay's own refusal";
}

TEST_F(GrpcTransportTest, RelaySeesTheProtoContentType) {
  // The proxy records the request headers as the client sent them, which the grpc++ server does
  // not show in full.
  tarn::testing::TcpProxy proxy(grpc_->port());
  Options o = throughProxy(proxy);
  auto t = connect(o);
  ASSERT_TRUE(t.ok()) << t.error().text;
  auto blocks = proxy.requestHeaders();
  ASSERT_FALSE(blocks.empty());
  std::map<std::string, std::string> h(blocks[0].begin(), blocks[0].end());
  // The "+proto" part is the contentSubtype that grpcChannelOptions sets.
  EXPECT_EQ(h["content-type"], "application/grpc+proto");
  EXPECT_EQ(h[":path"], "/tarn.tunnel.v1.TunnelRelay/Connect");
  EXPECT_EQ(h[":method"], "POST");
  EXPECT_EQ(h["te"], "trailers");
  // The authority is the address dialled, here the proxy's, and not the relay endpoint behind it.
  EXPECT_EQ(h[":authority"], o.GRPCAddress);
  EXPECT_FALSE(h.contains("grpc-timeout")) << "the call has no deadline";
  // grpc++ itself only shows what it kept of the metadata.
  ASSERT_FALSE(grpc_->callMetadata().empty());
}

TEST_F(GrpcTransportTest, CascadeTriesGrpcFirstAndFallsBackWhenItsPortIsClosed) {
  Options o = options();
  o.Preference = "auto";
  {
    auto t = ConnectWithFallback(Context::background(), o);
    ASSERT_TRUE(t.ok()) << t.error().text;
    EXPECT_EQ((*t)->Session().Transport, "grpc");
    EXPECT_TRUE(logs().empty());
  }
  std::string addr = grpc_->address();
  grpc_->stop();
  o.GRPCAddress = addr;
  auto t = ConnectWithFallback(Context::background(), o);
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_NE((*t)->Session().Transport, "grpc");
  auto l = logs();
  ASSERT_FALSE(l.empty());
  EXPECT_TRUE(l[0].starts_with("Transport [grpc] unavailable (rpc error: code = Unavailable "
                               "desc = connection error: dial tcp " +
                               addr + ": connect: connection refused) "))
      << l[0];
}

} // namespace
} // namespace tarn::transport
