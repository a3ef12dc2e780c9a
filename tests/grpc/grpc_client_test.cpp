// Our gRPC client against a grpc++ server in this process: every byte on the wire is checked
// by the reference implementation.

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "chat_calls.h"
#include "chat_server.h"
#include "grpc/client.h"
#include "tcp_proxy.h"

namespace {

namespace tg = tarn::grpc;
using namespace tarn::testing::chat;
using tarn::Context;
using tarn::testing::ChatServer;
using tarntest::Msg;
using namespace std::chrono_literals;

/// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port stays 0, so bind picks a free one and getsockname reads it back. The socket is closed
  // without ever listening, which is why a later connect is refused.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

/// A listener that never accepts: TCP connects (the kernel completes it), nothing answers.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentListener() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 4);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  // Must outlive the channels that dial it: the kernel completes connects only while the listening
  // descriptor is open.
  ~SilentListener() { ::close(fd); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(GrpcClient, EchoesAndCallsWithTheCodecsContentType) {
  ChatServer server;
  tarn::testing::TcpProxy proxy(server.port());
  std::string target = "127.0.0.1:" + std::to_string(proxy.port());
  auto c = open(target);
  ASSERT_TRUE(c.stream);
  // The explicit length of 9 (three raw bytes, a space and "bytes") keeps the leading NUL, where a
  // plain C string would end. The empty string checks that a message without data still gets its
  // echo.
  for (const std::string& data :
       {std::string(), std::string("a"), std::string("\0\xff\x01 bytes", 9)}) {
    send(*c.stream, op("echo", data));
    EXPECT_EQ(recvMsg(*c.stream).data(), data);
  }
  // The request's header fields as they reached the server.
  auto blocks = proxy.requestHeaders();
  ASSERT_EQ(blocks.size(), 1u) << "one request, never trailers: we do not half-close";
  using Fields = tarn::testing::TcpProxy::HeaderBlock;
  // The whole block is compared, order included, so an added, missing or moved field fails the
  // test. The authority is the proxy's address because that is what the client dialled.
  Fields expected = {{":method", "POST"},
                     {":scheme", "http"},
                     {":path", std::string(kTalk)},
                     {":authority", target},
                     {"content-type", "application/grpc+proto"},
                     {"te", "trailers"}};
  EXPECT_EQ(blocks[0], expected);
}

// The limit leaves room for the largest relayed request (16 MiB of body) and its headers.
TEST(GrpcClient, ReceiveLimitIsExactly24MiB) {
  struct Row {
    const char* name;
    int size;
    std::string error; // empty: the message arrives whole
  };
  // 24 << 20 is 25165824, the limit quoted in the error text, so the last two rows sit on either
  // side of the boundary. The size is that of the serialized message, not of its data field.
  const Row rows[] = {
      {"empty message", 0, ""},
      {"several frames", 70000, ""},
      {"more than the default window", 1 << 20, ""},
      {"past the old 4 MiB", (4 << 20) + 1, ""},
      {"exactly the limit", 24 << 20, ""},
      {"one byte over", (24 << 20) + 1,
       "rpc error: code = ResourceExhausted desc = grpc: received message larger than max "
       "(25165825 vs. 25165824)"},
  };
  ChatServer server;
  int cancelled = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = open(server.address());
    ASSERT_TRUE(c.stream);
    send(*c.stream, sendOp(row.size));
    // Read raw rather than through recvMsg, because the serialized size is needed for the
    // comparison. The data field is checked apart from it, since the protobuf framing takes up
    // some of those bytes.
    auto r = c.stream->recv(Context::withTimeout(Context::background(), 20s));
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r->size(), static_cast<std::size_t>(row.size));
      Msg m;
      EXPECT_TRUE(m.ParseFromString(*r));
      EXPECT_EQ(m.data().size(), tarn::testing::ChatService::payloadFor(row.size));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, row.error);
      EXPECT_EQ(recvError(*c.stream), row.error) << "the status must stay the same";
      // The call is reset, so the server sees it end.
      EXPECT_TRUE(server.service().waitCancelled(++cancelled));
    }
  }
}

TEST(GrpcClient, LargeMessagesTravelBothWays) {
  ChatServer server;
  auto c = open(server.address());
  ASSERT_TRUE(c.stream);
  std::string big(3 << 20, '\0');
  // The i / 4096 term shifts the pattern by one for each 4096-byte block: byte 0 is 0, byte 4096
  // is 28673 mod 256 = 1. Neighbouring blocks therefore differ, and one that is lost or swapped
  // shows up; the pattern repeats only after 1 MiB.
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7 + i / 4096);
  // Three rounds on one stream move 9 MiB each way, so flow-control credit that is not handed back
  // would stall a later round.
  for (int i = 0; i < 3; ++i) {
    send(*c.stream, op("echo", big));
    // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB strings on a
    // mismatch.
    EXPECT_TRUE(recvMsg(*c.stream).data() == big) << "round " << i;
  }
}

TEST(GrpcClient, FinalStatusTexts) {
  struct Row {
    const char* name;
    std::vector<Msg> ops; // sent in order; an empty list half-closes instead
    std::string path;
    int messagesBefore;
    std::string status; // a prefix when it ends with "*"
  };
  // gRPC percent-encodes the status message on the wire, so this text mixes what the decoder must
  // restore: a bare percent sign, a literal %41 that must not turn into "A", quotes, UTF-8, line
  // ends and a tab. The literal is split before "code" because c is a hex digit and would extend
  // the \xaf escape.
  const std::string odd = "bad 100% \"\xc3\xbcn\xc3\xaf"
                          "code\"\r\n\tline %41";
  const Row rows[] = {
      {"server ends with OK", {}, std::string(kTalk), 0, "EOF"},
      {"error after a message",
       {op("echo", "a"), statusOp(3, odd)},
       std::string(kTalk),
       1,
       "rpc error: code = InvalidArgument desc = " + odd},
      {"trailers only",
       {statusOp(5, "no such thing")},
       std::string(kTalk),
       0,
       "rpc error: code = NotFound desc = no such thing"},
      {"empty message",
       {statusOp(16, "")},
       std::string(kTalk),
       0,
       "rpc error: code = Unauthenticated desc = "},
      {"unknown method",
       {op("echo")},
       "/tarntest.Chat/Nope",
       0,
       "rpc error: code = Unimplemented desc = *"},
  };
  ChatServer server;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = open(server.address(), plain(), row.path);
    ASSERT_TRUE(c.stream);
    if (row.ops.empty())
      c.stream->closeSend();
    // The result of send is dropped: with the unknown method the server may end the call before
    // the message goes out, and the status read below is what counts.
    for (const auto& m : row.ops)
      (void)c.stream->send(m.SerializeAsString());
    // Messages come out ahead of the status, and recvError fails on a message, so they are taken
    // first.
    for (int i = 0; i < row.messagesBefore; ++i)
      recvMsg(*c.stream);
    for (int i = 0; i < 2; ++i) { // and the same text when asked again
      std::string got = recvError(*c.stream);
      // The star is cut off and the rest compared as a prefix, which leaves the server free in its
      // wording of the description.
      if (row.status.ends_with("*"))
        EXPECT_TRUE(got.starts_with(row.status.substr(0, row.status.size() - 1))) << got;
      else
        EXPECT_EQ(got, row.status);
    }
  }
}

TEST(GrpcClient, CancelEndsTheCallOnBothSides) {
  struct Row {
    const char* name;
    bool viaContext;
  };
  ChatServer server;
  // One server serves both rows, so the count of cancelled calls runs on: the first row waits for
  // 1, the second for 2.
  int n = 0;
  for (const Row& row : {Row{"cancel()", false}, Row{"the stream's context", true}}) {
    SCOPED_TRACE(row.name);
    Context ctx = Context::withCancel(Context::background());
    auto c = open(server.address(), plain(), kTalk, ctx);
    ASSERT_TRUE(c.stream);
    send(*c.stream, op("hang"));
    // Declared after c, so on an early return the future's destructor waits for the thread while
    // the stream still exists; the 5s limit bounds that wait.
    auto pending = std::async(std::launch::async, [&] { return recvError(*c.stream, 5s); });
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout) << "recv must block";
    if (row.viaContext)
      ctx.cancel();
    else
      c.stream->cancel();
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(pending.get(), "rpc error: code = Canceled desc = context canceled");
    EXPECT_TRUE(server.service().waitCancelled(++n));
    // A cancelled stream must refuse further sends rather than queue them.
    EXPECT_FALSE(c.stream->send("x").ok());
  }
}

TEST(GrpcClient, RecvContextOnlyStopsTheWait) {
  ChatServer server;
  auto c = open(server.address());
  ASSERT_TRUE(c.stream);
  EXPECT_EQ(recvError(*c.stream, 50ms),
            "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  // The error text above would read the same had the whole call run out of time; this echo is what
  // proves that the deadline ended one wait and left the call open.
  send(*c.stream, op("echo", "still here"));
  EXPECT_EQ(recvMsg(*c.stream).data(), "still here");
}

TEST(GrpcClient, ConcurrentSendsArriveWhole) {
  ChatServer server;
  auto c = open(server.address());
  ASSERT_TRUE(c.stream);
  constexpr int kThreads = 8, kEach = 40;
  // Filled completely before the threads start and only read while they run, so it needs no lock.
  // Thread t finds its message i at t * kEach + i, for example 2 * 40 + 5 = 85.
  std::vector<std::string> sent;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      std::string s = std::to_string(t) + "/" + std::to_string(i) + ":";
      // Lengths are spread from 0 to below 60000, for example 112648 % 60000 = 52648 for t = 1, i
      // = 1. Many exceed HTTP/2's default frame size of 16384 bytes, so mixing the pieces of two
      // sends would corrupt a message. The "t/i:" prefix keeps every message distinct.
      s.append(static_cast<std::size_t>((t * 7919 + i * 104729) % 60000),
               static_cast<char>('a' + t));
      sent.push_back(std::move(s));
    }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        send(*c.stream, op("echo", sent[t * kEach + i]));
    });
  std::vector<std::string> got;
  // Received while the senders are still running, so the 320 echoes do not have to pile up until
  // the threads are joined.
  for (int i = 0; i < kThreads * kEach; ++i)
    got.push_back(recvMsg(*c.stream).data());
  for (auto& t : threads)
    t.join();
  // Messages of different threads may arrive in any order, so both lists are sorted: the test asks
  // that each arrives once and whole, not in which order.
  std::sort(sent.begin(), sent.end());
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(got == sent);
}

TEST(GrpcClient, DeliverToHandsOverEveryMessageInOrderAndRecvKeepsTheEnd) {
  ChatServer server;
  auto c = open(server.address());
  ASSERT_TRUE(c.stream);
  for (const char* m : {"1", "2", "3"})
    send(*c.stream, op("echo", m));
  std::this_thread::sleep_for(200ms); // let them arrive before there is a handler

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  c.stream->deliverTo([&](std::string bytes) {
    Msg m;
    EXPECT_TRUE(m.ParseFromString(bytes));
    // The handler runs on the channel's executor thread while the test thread reads got, hence the
    // lock.
    std::lock_guard lk(mu);
    got.push_back(m.data());
    cv.notify_all();
  });
  for (const char* m : {"4", "5"})
    send(*c.stream, op("echo", m));
  {
    std::unique_lock lk(mu);
    // Waits for five or more, so a duplicate that has come in by then still fails the exact
    // comparison below.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return got.size() >= 5; }));
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  }
  send(*c.stream, statusOp(9, "done"));
  // Messages now go to the handler, yet the final status can still be read with recv.
  EXPECT_EQ(recvError(*c.stream), "rpc error: code = FailedPrecondition desc = done");
}

TEST(GrpcClient, SendNeverWaitsForAPeerThatStopsReading) {
  // The server stops reading: its flow-control window fills, then our queue grows; Send
  // still returns at once (the caller may be a loop thread), and the call's end reaches it.
  ChatServer server;
  auto c = open(server.address());
  ASSERT_TRUE(c.stream);
  send(*c.stream, op("hang"));
  const std::string mib = op("echo", std::string(1 << 20, 'q')).SerializeAsString();
  // Sends from another thread so that a send that blocks shows up as a time-out of wait_for. 32
  // messages of just over 1 MiB are far more than the peer takes in once it has stopped reading.
  auto sender = std::async(std::launch::async, [&] {
    for (int i = 0; i < 32; ++i)
      if (auto st = c.stream->send(mib); !st)
        return st.error().text;
    return std::string("all queued");
  });
  ASSERT_EQ(sender.wait_for(10s), std::future_status::ready) << "send waited for room";
  EXPECT_EQ(sender.get(), "all queued");
  c.stream->cancel();
  EXPECT_EQ(c.stream->send(mib).error().text, "rpc error: code = Canceled desc = context canceled");
}

TEST(GrpcClient, DroppedConnectionIsReportedThenRedialled) {
  ChatServer server;
  tarn::testing::TcpProxy proxy(server.port());
  auto c = open("127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(c.stream);
  send(*c.stream, op("echo", "before"));
  EXPECT_EQ(recvMsg(*c.stream).data(), "before");

  proxy.cut();
  std::string first = recvError(*c.stream, 5s);
  EXPECT_TRUE(first.starts_with("rpc error: code = Unavailable desc = ")) << first;
  // The error is sticky: asking again must give the same text, not a new one or an end of stream.
  EXPECT_EQ(recvError(*c.stream), first);
  EXPECT_FALSE(c.stream->send(op("echo").SerializeAsString()).ok());

  // The old stream stays dead; it is the channel that recovers. cut() leaves the proxy accepting,
  // so this open can dial a fresh connection through it.
  auto again = c.channel->openStream(Context::background(), kTalk);
  ASSERT_TRUE(again.ok()) << again.error().text;
  send(**again, op("echo", "after"));
  EXPECT_EQ(recvMsg(**again).data(), "after");
}

TEST(GrpcClient, KeepAlivePingsKeepAnIdleCallAndFindASilentLink) {
  // grpc++ by default answers frequent pings on a link it sends nothing on with GOAWAY; the
  // relay's answers to the keep-alive frames count as sending. This server sends nothing.
  ChatServer server(::grpc::InsecureServerCredentials(),
                    {{GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 0},
                     {GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0}});
  tarn::testing::TcpProxy proxy(server.port());
  tg::ChannelOptions o = plain();
  // A PING period of 100ms and a limit of 300ms without an answer. The idle second below is more
  // than three times that limit, so the call survives it only if PING acknowledgements count as
  // answers.
  o.keepAlive = {100ms, 300ms};
  auto c = open("127.0.0.1:" + std::to_string(proxy.port()), o);
  ASSERT_TRUE(c.stream);
  send(*c.stream, op("echo", "x"));
  EXPECT_EQ(recvMsg(*c.stream).data(), "x");

  // Idle for many periods: only the server's PING acknowledgements arrive.
  auto idle = c.stream->recv(Context::withTimeout(Context::background(), 1s));
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().text,
            "rpc error: code = DeadlineExceeded desc = context deadline exceeded")
      << "the call is still open";
  send(*c.stream, op("echo", "y"));
  EXPECT_EQ(recvMsg(*c.stream).data(), "y");

  proxy.freeze(true);
  auto frozen = std::chrono::steady_clock::now();
  EXPECT_EQ(recvError(*c.stream, 5s),
            "rpc error: code = Unavailable desc = connection lost: no answer from the server "
            "for 300ms");
  auto took = std::chrono::steady_clock::now() - frozen;
  // The last answer may be up to 100ms old at the freeze, which leaves at least 300 - 100 = 200ms
  // to wait; 190 allows 10ms of slack.
  EXPECT_GE(took, 190ms) << "the last answer came at most one period before the freeze";
  EXPECT_LT(took, 2s);
}

// A server that sends nothing of its own is PINGed only every minPingInterval (grpc-go
// servers refuse more); a link that then freezes is still found, at the next PING allowed.
TEST(GrpcClient, QuietServerIsPingedSparinglyAndStillFoundDead) {
  ChatServer server(::grpc::InsecureServerCredentials(),
                    {{GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 0},
                     {GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0}});
  tarn::testing::TcpProxy proxy(server.port());
  tg::ChannelOptions o = plain();
  // The third value is minPingInterval. The first PING is answered well before the freeze at 1s,
  // and the next may not leave until at least 1.5s after the echo, so the dead link cannot be
  // noticed sooner, although the 300ms limit alone would suggest it.
  o.keepAlive = {100ms, 300ms, 1500ms};
  auto c = open("127.0.0.1:" + std::to_string(proxy.port()), o);
  ASSERT_TRUE(c.stream);
  send(*c.stream, op("echo", "x"));
  EXPECT_EQ(recvMsg(*c.stream).data(), "x");
  const auto echoed = std::chrono::steady_clock::now();

  // One PING follows the server's answer; the next waits for minPingInterval.
  std::this_thread::sleep_for(1s);
  proxy.freeze(true);
  const std::string text = recvError(*c.stream, 10s);
  const auto took = std::chrono::steady_clock::now() - echoed;
  // The duration that ends the text is left unchecked; the bounds on took say when the link was
  // given up.
  EXPECT_TRUE(text.starts_with("rpc error: code = Unavailable desc = connection lost: no answer "
                               "from the server for "))
      << text;
  EXPECT_GE(took, 1500ms) << "a PING went out before minPingInterval";
  EXPECT_LT(took, 5s);
}

TEST(GrpcClient, ServerShutdownEndsTheCall) {
  auto server = std::make_unique<ChatServer>();
  auto c = open(server->address());
  ASSERT_TRUE(c.stream);
  send(*c.stream, op("echo", "x"));
  recvMsg(*c.stream);
  // GOAWAY first, then the call is cut at the end of the grace period.
  auto stopping = std::async(std::launch::async, [&] { server->shutdown(200ms); });
  std::string text = recvError(*c.stream, 5s);
  // The status code is left open, since it depends on how the server cuts the call; what matters
  // is that the cut does not pass for a clean EOF.
  EXPECT_TRUE(text.starts_with("rpc error: code = ")) << text;
  EXPECT_NE(text, "EOF");
  EXPECT_EQ(recvError(*c.stream), text);
  // The shutdown must be complete before the next open, which expects to find nobody listening on
  // the port.
  stopping.get();
  auto again = c.channel->openStream(Context::withTimeout(Context::background(), 5s), kTalk);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().text.starts_with("rpc error: code = Unavailable desc = connection "
                                             "error: dial tcp 127.0.0.1:"))
      << again.error().text;
}

TEST(GrpcClient, ConnectFailures) {
  int refused = closedPort();
  {
    auto ch = tg::Channel::create("127.0.0.1:" + std::to_string(refused), plain());
    // create succeeds although nothing listens on the port: it does not dial, so a connection
    // failure first appears in openStream.
    ASSERT_TRUE(ch.ok());
    auto st = (*ch)->openStream(Context::background(), kTalk);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "rpc error: code = Unavailable desc = connection error: dial tcp "
                               "127.0.0.1:" +
                                   std::to_string(refused) + ": connect: connection refused");
  }
  SilentListener silent;
  // TLS is what keeps the dial pending: the TCP connect succeeds, and the handshake then waits for
  // a peer that never speaks.
  tg::ChannelOptions tls{tg::Credentials::TLS(), "proto"};
  {
    // The TLS handshake never gets an answer: the caller's deadline ends it.
    auto ch = tg::Channel::create(silent.address(), tls);
    ASSERT_TRUE(ch.ok());
    auto t0 = std::chrono::steady_clock::now();
    auto st = (*ch)->openStream(Context::withTimeout(Context::background(), 200ms), kTalk);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text,
              "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  {
    // Closing the channel ends a dial in progress.
    auto ch = tg::Channel::create(silent.address(), tls);
    ASSERT_TRUE(ch.ok());
    // The delay lets openStream get into its dial first. Its background context has no deadline,
    // so Close is what has to end the wait.
    auto closer = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(100ms);
      (*ch)->Close();
    });
    auto st = (*ch)->openStream(Context::background(), kTalk);
    closer.get();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text,
              "rpc error: code = Canceled desc = grpc: the client connection is closing");
  }
}

TEST(GrpcClient, ClosingTheChannelEndsItsCalls) {
  ChatServer server;
  auto c = open(server.address());
  ASSERT_TRUE(c.stream);
  send(*c.stream, op("echo", "x"));
  recvMsg(*c.stream);
  auto pending = std::async(std::launch::async, [&] { return recvError(*c.stream, 5s); });
  // Gives recv time to block, so that Close has a waiting reader to wake.
  std::this_thread::sleep_for(50ms);
  c.channel->Close();
  // A second Close must be harmless.
  c.channel->Close();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(pending.get(),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
  EXPECT_TRUE(server.service().waitCancelled(1));
  // Unlike a dropped connection, a closed channel does not redial; the open fails with the same
  // text as the pending call.
  auto again = c.channel->openStream(Context::background(), kTalk);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text,
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
}

// A cancel whose stream closes only once Close has begun: its onEnd has still run when Close
// returns, so nothing of the caller's runs on the executor after that.
TEST(GrpcClient, CloseReturnsOnceEveryOnEndHasRun) {
  ChatServer server;
  auto exec = std::make_shared<tarn::io::Executor>("tarn-test-io");
  tg::ChannelOptions options = plain();
  options.executor = exec;
  auto c = open(server.address(), options);
  ASSERT_TRUE(c.stream);
  send(*c.stream, op("echo", "x"));
  recvMsg(*c.stream);
  std::atomic<bool> ended{false};
  c.stream->onEnd([&](std::string) {
    std::this_thread::sleep_for(200ms); // a late onEnd would be seen late
    ended = true;
  });
  // The executor is held while the cancel and the stop queue up behind each other.
  std::promise<void> go;
  // Occupies the executor's thread until go is set, or for 10s at most, so the cancel below cannot
  // be carried out yet.
  exec->post([f = go.get_future().share()] { f.wait_for(10s); });
  c.stream->cancel();
  // ended is read on the same thread right after Close returns; read later from the test thread,
  // it could hide a Close that returned too early.
  auto closed = std::async(std::launch::async, [&] {
    c.channel->Close();
    return ended.load();
  });
  // Lets Close begin while the executor is still held. Released sooner, the cancel could finish
  // before Close starts and the case would not be exercised.
  std::this_thread::sleep_for(100ms);
  go.set_value();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
}

TEST(GrpcClient, CallsRunOnTheGivenExecutorOrTheChannelsOwn) {
  ChatServer server;
  auto threadName = [] {
    // Linux thread names take at most 16 bytes with the terminating NUL, so the names compared
    // here fit.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  std::promise<std::string> ownName;
  auto own = open(server.address());
  ASSERT_TRUE(own.stream);
  // A promise accepts one value, so just one echo is sent. Taking the future after the send is
  // fine, since the shared state keeps a value that was set earlier.
  own.stream->deliverTo([&](std::string) { ownName.set_value(threadName()); });
  send(*own.stream, op("echo", "x"));
  auto name = ownName.get_future();
  ASSERT_EQ(name.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(name.get(), "tarn-grpc-io");

  // Two channels on one executor; the first closes from a handler there, which may not wait
  // for the stop it begins (that runs on the same thread), and the second carries on.
  auto exec = std::make_shared<tarn::io::Executor>("tarn-test-io");
  tg::ChannelOptions shared = plain();
  shared.executor = exec;
  auto a = open(server.address(), shared);
  auto b = open(server.address(), shared);
  ASSERT_TRUE(a.stream && b.stream);
  std::promise<std::chrono::steady_clock::duration> closeTook;
  std::promise<std::string> aEnded;
  // Registered before anything is sent, because the handler below closes the channel as soon as
  // the echo arrives.
  a.stream->onEnd([&](std::string text) { aEnded.set_value(std::move(text)); });
  a.stream->deliverTo([&](std::string) {
    EXPECT_TRUE(exec->onThread());
    const auto t0 = std::chrono::steady_clock::now();
    a.channel->Close();
    closeTook.set_value(std::chrono::steady_clock::now() - t0);
  });
  send(*a.stream, op("echo", "x"));
  auto took = closeTook.get_future();
  ASSERT_EQ(took.wait_for(10s), std::future_status::ready);
  EXPECT_LT(took.get(), 2s) << "Close waited on the executor's thread";
  auto end = aEnded.get_future();
  ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(end.get(), "rpc error: code = Canceled desc = grpc: the client connection is closing");
  EXPECT_TRUE(server.service().waitCancelled(1));
  // Closing the first channel must not stop an executor that it was merely given, or this echo
  // would never arrive.
  send(*b.stream, op("echo", "still here"));
  EXPECT_EQ(recvMsg(*b.stream).data(), "still here");
  b.channel->Close();
  EXPECT_EQ(recvError(*b.stream),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
}

TEST(GrpcClient, Targets) {
  struct Row {
    std::string target;
    std::string error; // empty: accepted
  };
  // A missing port is accepted ("localhost") but an empty one is not ("host:"). Colons inside the
  // host need brackets, and 99999 is above the highest port, 65535. Since create does not dial,
  // the accepted targets need no server.
  const Row rows[] = {
      {"127.0.0.1:50051", ""},
      {"localhost", ""},
      {"[::1]:8080", ""},
      {"dns:///relay.example:443", ""},
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"host:99999", "address host:99999: invalid port"},
      {"host:", "address host:: missing port"},
      {"", "address : missing address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
  };
  for (const auto& row : rows) {
    auto ch = tg::Channel::create(row.target, plain());
    if (row.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(ch.ok()) << row.target << ": " << ch.error().text;
    } else {
      ASSERT_FALSE(ch.ok()) << row.target;
      EXPECT_EQ(ch.error().text, row.error);
    }
  }
}

} // namespace
