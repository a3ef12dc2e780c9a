// The inspector over real HTTP on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "http_probe.h"
#include "inspector/inspector.h"
#include "support/clock_tick.h"

namespace tarn::inspector {
namespace {

using namespace std::chrono_literals;
using probe::request;

// Everything but the id and body is fixed, the timestamp included. A test can therefore build the
// same event again, encode it and compare the result with the server's bytes. The size is read
// before the body is moved.
CapturedEvent eventNamed(const std::string& id, std::string body = "{}") {
  CapturedEvent ev;
  ev.ID = id;
  ev.Timestamp = "2024-05-01T09:30:12.5Z";
  ev.Method = "POST";
  ev.Path = "/hook";
  ev.RequestHeaders = HeaderMap{{"Content-Type", "application/json"}};
  ev.RequestBytes = static_cast<std::int64_t>(body.size());
  ev.RequestBody = std::move(body);
  ev.ResponseStatus = 200;
  ev.ResponseHeaders = HeaderMap{};
  ev.ResponseBody = "ok";
  ev.LatencyMs = 3;
  return ev;
}

// The keys are listed here in no special order, yet answers show them sorted, from localTarget to
// transport. The exact comparisons below rely on that order.
Meta sessionMeta() {
  return {{"sessionId", "s-1"},
          {"publicUrl", "https://abc.example.test"},
          {"pathUrl", "https://example.test/t/abc"},
          {"localTarget", "http://localhost:3000"},
          {"transport", "grpc"}};
}

// Returns the kept events, newest first. Both a body that is not JSON and a missing "events" key
// throw, which fails the calling test.
boost::json::array snapshotEvents(int port) {
  auto r = request(port, "GET", "/api/requests");
  return boost::json::parse(r.body).as_object().at("events").as_array();
}

std::string idOf(const std::string& json) {
  return std::string(boost::json::parse(json).as_object().at("id").as_string());
}

// SetUp gives every test a running server with sessionMeta() and default options. A test that
// needs others calls start() again, which replaces srv_ and port_ and begins with an empty store.
class InspectorTest : public ::testing::Test {
protected:
  void start(std::optional<Meta> meta = sessionMeta(), ServerOptions opts = {}) {
    srv_ = Server::New(0, std::move(meta), opts);
    srv_->Start();
    port_ = srv_->port();
    ASSERT_GT(port_, 0);
  }
  void SetUp() override { start(); }

  std::shared_ptr<Server> srv_;
  int port_ = 0;
};

// Compares whole bodies, so key order, spacing and the final newline are all fixed. Without meta
// the key remains, with the value null.
TEST_F(InspectorTest, EmptySnapshotIsExact) {
  auto r = request(port_, "GET", "/api/requests");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.body,
            "{\"events\":[],\"meta\":{\"localTarget\":\"http://localhost:3000\","
            "\"pathUrl\":\"https://example.test/t/abc\",\"publicUrl\":"
            "\"https://abc.example.test\",\"sessionId\":\"s-1\",\"transport\":\"grpc\"}}\n");

  start(std::nullopt);
  EXPECT_EQ(request(port_, "GET", "/api/requests").body, "{\"events\":[],\"meta\":null}\n");
}

// Encodes a nearly empty event and a full copy of it, which sets keys that are always written
// apart from those left out when empty.
TEST_F(InspectorTest, EventJsonKeyOrderOmissionsAndEscapes) {
  CapturedEvent bare; // empty optional strings, no headers at all
  bare.ID = "a";
  bare.Timestamp = "2024-05-01T09:30:12Z";
  bare.Method = "GET";
  bare.Path = "/";
  bare.ResponseStatus = 502;
  // Given as x-b then X-A, but expected as X-A then x-b: the written order does not depend on the
  // order of insertion.
  bare.ResponseHeaders = HeaderMap{{"x-b", "2"}, {"X-A", "1"}};
  srv_->Record(bare);

  CapturedEvent full = bare;
  full.ID = "b";
  full.QueryString = "q=<1>&r";
  full.SignatureStatus = "valid";
  full.SourceID = "src_1";
  // An empty header map is written as {}, while the headers never set in bare are written as null.
  full.RequestHeaders = HeaderMap{};
  full.RequestBody = "\xff\xfe<a>\xe2\x80\xa8"; // invalid bytes, then U+2028
  full.RequestBytes = 8;
  full.ResponseBody = "line\n\"q\"";
  full.LatencyMs = 25000;
  full.Error = "dial tcp: connection refused";
  full.Route = "stripe";
  full.Session = "shop";
  srv_->Record(full);

  auto r = request(port_, "GET", "/api/requests");
  const std::string bJson =
      "{\"id\":\"b\",\"timestamp\":\"2024-05-01T09:30:12Z\",\"method\":\"GET\",\"path\":\"/\","
      "\"queryString\":\"q=\\u003c1\\u003e\\u0026r\",\"signatureStatus\":\"valid\","
      "\"sourceId\":\"src_1\",\"requestHeaders\":{},"
      "\"requestBody\":\"\\ufffd\\ufffd\\u003ca\\u003e\\u2028\",\"requestBytes\":8,"
      "\"responseStatus\":502,\"responseHeaders\":{\"X-A\":\"1\",\"x-b\":\"2\"},"
      "\"responseBody\":\"line\\n\\\"q\\\"\",\"latencyMs\":25000,"
      "\"error\":\"dial tcp: connection refused\",\"route\":\"stripe\",\"session\":\"shop\"}";
  // The empty query string and empty bodies stay as "", but signatureStatus, sourceId, error,
  // route and session are missing altogether.
  const std::string aJson =
      "{\"id\":\"a\",\"timestamp\":\"2024-05-01T09:30:12Z\",\"method\":\"GET\",\"path\":\"/\","
      "\"queryString\":\"\",\"requestHeaders\":null,\"requestBody\":\"\",\"requestBytes\":0,"
      "\"responseStatus\":502,\"responseHeaders\":{\"X-A\":\"1\",\"x-b\":\"2\"},"
      "\"responseBody\":\"\",\"latencyMs\":0}";
  // The text is cut before the meta key, so only the event list is compared, with b first as the
  // newer one.
  EXPECT_EQ(r.body.substr(0, r.body.find(",\"meta\":")),
            "{\"events\":[" + bJson + "," + aJson + "]");
  EXPECT_EQ(r.body.back(), '\n');
}

// One event more than the store's default limit of 250 is recorded, so just e0 is dropped and the
// list runs from e250 down to e1.
TEST_F(InspectorTest, KeepsThe250Newest) {
  for (int i = 0; i < 251; ++i)
    srv_->Record(eventNamed("e" + std::to_string(i)));
  auto events = snapshotEvents(port_);
  ASSERT_EQ(events.size(), 250u);
  EXPECT_EQ(events.front().as_object().at("id").as_string(), "e250");
  EXPECT_EQ(events.back().as_object().at("id").as_string(), "e1");
}

// Eight threads record 30 events each, 240 in all. That stays under the limit of 250, so eviction
// cannot explain a missing event. The list size shows a loss, and the set of ids shows one kept
// twice.
TEST_F(InspectorTest, ConcurrentRecordsAreAllKeptOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 30; ++i)
        srv_->Record(eventNamed(std::to_string(t) + "-" + std::to_string(i)));
    });
  for (auto& th : threads)
    th.join();
  auto events = snapshotEvents(port_);
  std::set<std::string> ids;
  for (auto& e : events)
    ids.insert(std::string(e.as_object().at("id").as_string()));
  EXPECT_EQ(events.size(), 240u);
  EXPECT_EQ(ids.size(), 240u);
}

// Runs a table over one server. Paths that are no API route get the page whatever the method, and
// the page is compared with the file it comes from.
TEST_F(InspectorTest, Routes) {
  std::ifstream in(TARN_INSPECTOR_PAGE, std::ios::binary);
  std::stringstream page;
  page << in.rdbuf();
  // A page file that could not be opened would read as empty, and an empty page could then match
  // an empty answer; the size check rules this out.
  ASSERT_GT(page.str().size(), 1000u);

  struct Row {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* contentType; // nullptr: no Content-Type expected
    bool isPage;
  };
  const Row rows[] = {
      {"root", "GET", "/", 200, "text/html; charset=utf-8", true},
      {"trailing slash", "GET", "/api/requests/", 200, "text/html; charset=utf-8", true},
      {"icon", "GET", "/favicon.ico", 200, "text/html; charset=utf-8", true},
      {"post anywhere", "POST", "/some/where?x=1", 200, "text/html; charset=utf-8", true},
      {"snapshot with query", "GET", "/api/requests?x=1", 200, "application/json", false},
      {"snapshot any method", "DELETE", "/api/requests", 200, "application/json", false},
      {"clear by GET", "GET", "/api/clear", 405, nullptr, false},
      {"clear by PUT", "PUT", "/api/clear", 405, nullptr, false},
      {"clear lower-case post", "post", "/api/clear", 405, nullptr, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = request(port_, row.method, row.target);
    EXPECT_EQ(r.status, row.status);
    if (row.contentType) {
      EXPECT_EQ(r.headers["content-type"], row.contentType);
    } else {
      // Uses count because indexing with [] would add the missing key instead of reporting that it
      // is absent.
      EXPECT_EQ(r.headers.count("content-type"), 0u);
    }
    if (row.isPage) {
      // A plain comparison inside EXPECT_TRUE keeps a failure from printing the whole page twice.
      EXPECT_TRUE(r.body == page.str()) << "page not served byte for byte";
    }
    if (row.status == 405) {
      EXPECT_EQ(r.body, "");
    }
  }
}

// The sizes step over 64 KiB, with 65500 and 70000 on either side of 65536, and then over the 1
// MiB limit. 1000 * 1024 is 1024000 and fits below 1048576. A cookie of 1024 * 1024 uses up the
// limit by itself, so the field name and the rest of the head take it over.
TEST_F(InspectorTest, LargeHeaders) {
  struct Row {
    std::size_t cookie;
    int status;
  };
  // Localhost cookies of every local app arrive here, often in one field; past the 1 MiB
  // limit the answer is 431, never a crash.
  for (const Row& row :
       {Row{32 * 1024, 200}, Row{65500, 200}, Row{70000, 200}, Row{300 * 1024, 200},
        Row{1000 * 1024, 200}, Row{1024 * 1024, 431}, Row{3 * 1024 * 1024, 431}}) {
    SCOPED_TRACE(row.cookie);
    auto r = request(port_, "GET", "/", {"Cookie: s=" + std::string(row.cookie, 'c')});
    EXPECT_EQ(r.status, row.status);
  }
  EXPECT_EQ(request(port_, "GET", "/api/requests").status, 200) << "server still up";
}

// A refused GET must leave the list as it was, so the event is counted after it and again after
// the POST.
TEST_F(InspectorTest, ClearOnlyByPost) {
  srv_->Record(eventNamed("x"));
  EXPECT_EQ(request(port_, "GET", "/api/clear").status, 405);
  EXPECT_EQ(snapshotEvents(port_).size(), 1u);

  auto r = request(port_, "POST", "/api/clear");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.body, "{\"cleared\":true}");
  EXPECT_EQ(snapshotEvents(port_).size(), 0u);

  srv_->Record(eventNamed("y")); // the list works on after a clear
  EXPECT_EQ(snapshotEvents(port_).size(), 1u);
}

// Asks for the page, the snapshot and the stream under each Host value, so the check is shown to
// cover all three kinds of answer.
TEST_F(InspectorTest, OnlyLoopbackHostsAreServed) {
  const std::string p = std::to_string(port_);
  struct Row {
    std::string host; // empty: no Host line at all
    bool allowed;
  };
  const Row rows[] = {
      {"localhost", true},
      {"localhost:" + p, true},
      {"LocalHost:" + p, true},
      {"127.0.0.1:" + p, true},
      {"127.0.0.1", true},
      {"[::1]:" + p, true},
      {"[::1]", true},
      {"evil.example", false},
      {"evil.example:" + p, false},
      {"localhost.evil.example", false},
      {"127.0.0.2:" + p, false},
      {"localhost:x", false},
      {"localhost:", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("Host: " + row.host);
    for (const char* target : {"/", "/api/requests", "/events"}) {
      std::string raw;
      probe::Conn c(port_);
      std::string req = std::string("GET ") + target + " HTTP/1.1\r\n";
      if (!row.host.empty())
        req += "Host: " + row.host + "\r\n";
      req += "Connection: close\r\n\r\n";
      c.send(req);
      // A stream stays open: read only until its head is complete.
      const auto end = std::chrono::steady_clock::now() + 5s;
      // Stops at the blank line that ends the head, at the 5 s limit, or when the connection can
      // give no more.
      while (raw.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end &&
             c.readSome(raw, 100ms)) {
      }
      // An accepted stream never ends by itself, so reading it to the close would only use up the
      // 5 s. Its status is already in the head.
      if (std::string(target) != "/events")
        c.readToClose(raw, 5s);
      auto r = probe::parse(raw);
      if (row.allowed) {
        EXPECT_EQ(r.status, 200) << target;
      } else {
        EXPECT_EQ(r.status, 403) << target;
        EXPECT_EQ(r.body, "Forbidden: the inspector answers only to localhost.\n");
      }
    }
  }
}

// An origin passes only when scheme, host and port all match the server's. The table varies each
// in turn, including a host that has the right address and port as its beginning.
TEST_F(InspectorTest, ClearRefusesOtherOrigins) {
  const std::string p = std::to_string(port_);
  struct Row {
    std::string origin;
    int status;
  };
  const Row rows[] = {
      {"http://evil.example", 403},
      {"http://localhost:1", 403},
      {"https://localhost:" + p, 403},
      {"null", 403},
      {"http://127.0.0.1:" + p + ".evil.example", 403},
      {"http://127.0.0.1:" + p, 200},
      {"http://localhost:" + p, 200},
      {"http://[::1]:" + p, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("Origin: " + row.origin);
    // A fresh event before each row makes the outcome visible: it is still there after a 403 and
    // gone after a 200. Without it, a refusal that followed a successful clear would prove
    // nothing.
    srv_->Record(eventNamed("x"));
    auto r = request(port_, "POST", "/api/clear", {"Origin: " + row.origin});
    EXPECT_EQ(r.status, row.status);
    if (row.status == 403) {
      EXPECT_EQ(r.body, "Forbidden: cross-origin request.\n");
      EXPECT_FALSE(snapshotEvents(port_).empty());
    } else {
      EXPECT_TRUE(snapshotEvents(port_).empty());
    }
  }
}

// Opens one stream before e1 and another after it, so that the first expects e1 to e6 and the
// second e2 to e6. Neither gets the event recorded before both.
TEST_F(InspectorTest, StreamsGetLaterEventsInOrderAndNothingEarlier) {
  srv_->Record(eventNamed("before-both"));
  probe::Stream a(port_);
  ASSERT_TRUE(a.opened());
  EXPECT_EQ(a.head().status, 200);
  EXPECT_EQ(a.head().headers.at("content-type"), "text/event-stream");
  EXPECT_EQ(a.head().headers.at("cache-control"), "no-cache");
  EXPECT_EQ(a.head().headers.at("connection"), "keep-alive");

  srv_->Record(eventNamed("e1"));
  // The argument is a total counted from the start of the stream, not a number of further
  // messages: the later call with 6 returns e1 again as its first. Waiting here also makes sure e1
  // went out before b opens.
  ASSERT_EQ(a.messages(1).size(), 1u);
  probe::Stream b(port_);
  ASSERT_TRUE(b.opened());
  for (int i = 2; i <= 6; ++i)
    srv_->Record(eventNamed("e" + std::to_string(i)));

  auto am = a.messages(6);
  auto bm = b.messages(5);
  ASSERT_EQ(am.size(), 6u);
  ASSERT_EQ(bm.size(), 5u);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(idOf(am[i]), "e" + std::to_string(i + 1));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(idOf(bm[i]), "e" + std::to_string(i + 2));

  // Exact framing: the greeting comment, then one line of compact JSON per message.
  EXPECT_EQ(b.body().substr(0, 13), ": connected\n\n");
  std::string expected = ": connected\n\n";
  for (int i = 2; i <= 6; ++i)
    expected += "data: " + encodeEvent(eventNamed("e" + std::to_string(i))) + "\n\n";
  // body() is the stream's text without the chunk framing; the raw bytes are compared in
  // StreamAndSnapshotBytesOnTheWire.
  EXPECT_EQ(b.body(), expected);
}

// Stream a sees both states in turn and then the event, while b, opened later, is greeted with the
// second state only. Captured events carry no event name; states are named "session".
TEST_F(InspectorTest, SessionMessagesAreNamedAndTheLatestGreetsANewStream) {
  srv_->publishState(R"({"state":"connected","transport":"grpc"})");
  probe::Stream a(port_);
  ASSERT_TRUE(a.opened());
  ASSERT_EQ(a.messages(1).size(), 1u); // a state replaced before it went out is skipped
  srv_->publishState(R"({"state":"reconnecting","inSeconds":1,"attempt":1})");
  srv_->Record(eventNamed("e1"));
  ASSERT_EQ(a.messages(3).size(), 3u); // the probe counts every "data:" line
  EXPECT_EQ(a.body(),
            ": connected\n\n"
            "event: session\ndata: {\"state\":\"connected\",\"transport\":\"grpc\"}\n\n"
            "event: session\ndata: {\"state\":\"reconnecting\",\"inSeconds\":1,\"attempt\":1}\n\n"
            "data: " +
                encodeEvent(eventNamed("e1")) + "\n\n");

  probe::Stream b(port_);
  ASSERT_TRUE(b.opened());
  srv_->Record(eventNamed("e2"));
  ASSERT_EQ(b.messages(2).size(), 2u);
  EXPECT_EQ(b.body(),
            ": connected\n\n"
            "event: session\ndata: {\"state\":\"reconnecting\",\"inSeconds\":1,\"attempt\":1}\n\n"
            "data: " +
                encodeEvent(eventNamed("e2")) + "\n\n");
  EXPECT_EQ(snapshotEvents(port_).size(), 2u) << "states are not kept as events";
}

// Writes n in lower-case hex without a prefix, the form the expected chunk sizes need: 13 gives
// "d".
std::string hexSize(std::size_t n) {
  std::ostringstream out;
  out << std::hex << n;
  return out.str();
}

/// Reads until `raw` holds `want.size()` bytes (or more), the peer closes or 5 s pass.
void readAtLeast(probe::Conn& c, std::string& raw, std::size_t want) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  // Each read waits 100 ms at most, so the overall limit is looked at regularly even when nothing
  // arrives. The caller compares the bytes, so coming back early shows up there.
  while (raw.size() < want && std::chrono::steady_clock::now() < end)
    if (!c.readSome(raw, 100ms))
      return;
}

// Spells out the complete answers byte by byte: first the stream under both HTTP versions, then
// the snapshot.
TEST_F(InspectorTest, StreamAndSnapshotBytesOnTheWire) {
  const std::string json = encodeEvent(eventNamed("wire"));
  const std::string message = "data: " + json + "\n\n";
  const std::string streamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                 "Cache-Control: no-cache\r\nConnection: keep-alive\r\n";
  struct Row {
    const char* version;
    std::string want;
  } rows[] = {
      {"HTTP/1.1", streamHead +
                       "Transfer-Encoding: chunked\r\n\r\n"
                       "d\r\n: connected\n\n\r\n" +
                       hexSize(message.size()) + "\r\n" + message + "\r\n"},
      {"HTTP/1.0", streamHead + "\r\n: connected\n\n" + message},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    probe::Conn c(port_);
    c.send(std::string("GET /events ") + row.version + "\r\nHost: localhost\r\n\r\n");
    std::string raw;
    const std::size_t greeting = row.want.find(": connected\n\n") + 13;
    // The greeting must have arrived before the event is recorded, or the stream might not be open
    // yet and would miss it. Index 7 of the version is its minor digit; under 1.1 the greeting's
    // chunk ends with a CRLF, hence 2 bytes more.
    readAtLeast(c, raw, greeting + (row.version[7] == '1' ? 2 : 0));
    srv_->Record(eventNamed("wire"));
    readAtLeast(c, raw, row.want.size());
    EXPECT_EQ(raw, row.want);
  }

  // The snapshot is sent a piece at a time: the opening, each event, the closing, the end.
  start();
  srv_->Record(eventNamed("older"));
  srv_->Record(eventNamed("wire"));
  const std::string older = encodeEvent(eventNamed("older"));
  probe::Conn c(port_);
  c.send("GET /api/requests HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::string raw;
  ASSERT_TRUE(c.readToClose(raw, 5s));
  const std::string opening = "{\"events\":[";
  std::string closing = "],\"meta\":{";
  for (const auto& [k, v] : sessionMeta())
    closing += (closing.back() == '{' ? "\"" : ",\"") + k + "\":\"" + v + "\"";
  closing += "}}\n";
  auto chunk = [](const std::string& text) {
    return hexSize(text.size()) + "\r\n" + text + "\r\n";
  };
  const std::string body =
      chunk(opening) + chunk(json) + chunk("," + older) + chunk(closing) + "0\r\n\r\n";
  const std::size_t headEnd = raw.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(raw.substr(0, headEnd + 4), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.substr(headEnd + 4), body);
}

// Two streams take the same 100 events of 128 KiB, one read as it goes and one not read until the
// end. The live one has to receive them all, and the other may lose only from its own queue.
TEST_F(InspectorTest, StalledStreamLosesOnlyItsOwnEvents) {
  // A tiny receive window makes the stalled reader's socket fill up quickly.
  probe::Stream stalled(port_, 4096);
  probe::Stream live(port_);
  ASSERT_TRUE(stalled.opened());
  ASSERT_TRUE(live.opened());

  const std::string body(128 * 1024, 'x');
  const int total = 100; // ~13 MiB: far beyond what the sockets can buffer
  for (int i = 0; i < total; ++i) {
    srv_->Record(eventNamed(std::to_string(i), body));
    // Paced by the live page, which must see every event however far the stalled one is.
    ASSERT_EQ(live.messages(static_cast<std::size_t>(i + 1), 10s).size(),
              static_cast<std::size_t>(i + 1));
  }

  // Now read the stalled stream dry: it got a contiguous run from the start, then lost
  // the rest once its 16-event queue was full.
  auto got = stalled.messages(total, 3s);
  RecordProperty("stalledReceived", static_cast<int>(got.size()));
  // The 16 queued messages are the least that must survive, as they wait in the server whatever
  // the sockets hold. How many more were in the sockets depends on the system, so there is no
  // exact number.
  ASSERT_GE(got.size(), 16u);
  EXPECT_LT(got.size(), static_cast<std::size_t>(total));
  // The ids received are 0, 1, 2 and so on without a gap, so what was dropped is the newest part
  // and never something in the middle.
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(idOf(got[i]), std::to_string(i));

  // Once it reads again it receives new events.
  srv_->Record(eventNamed("late"));
  // Asks for one message more than before, so the result ends with the event recorded after the
  // stream was read dry.
  auto after = stalled.messages(got.size() + 1, 5s);
  ASSERT_EQ(after.size(), got.size() + 1);
  EXPECT_EQ(idOf(after.back()), "late");
}

// Puts two connections under a header timeout of 200 ms: one that never completes its header and
// is closed, and one stream that completed it and must stay open.
TEST_F(InspectorTest, StreamOutlivesTheHeaderTimeout) {
  ServerOptions opts;
  opts.readHeaderTimeout = 200ms;
  start(sessionMeta(), opts);

  probe::Conn slow(port_);
  slow.send("GET / HTTP/1.1\r\nHost: local"); // never finishes its header
  probe::Stream stream(port_);
  ASSERT_TRUE(stream.opened());

  std::string raw;
  EXPECT_TRUE(slow.readToClose(raw, 3s));
  EXPECT_EQ(raw, "") << "a slow header gets no answer, only a closed connection";

  // The stream has by now lived at least twice the timeout, so a timer still running from its
  // request header would have closed it.
  std::this_thread::sleep_for(400ms); // well past the header timeout
  srv_->Record(eventNamed("kept-open"));
  auto m = stream.messages(1);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(idOf(m[0]), "kept-open");
}

// Local clients cannot take the descriptors forwards need: past the cap a connection is
// answered 503, and a kept-alive connection waiting for its next request is closed after the
// idle timeout; an event stream is never idle.
TEST_F(InspectorTest, ConnectionsPastTheCapGet503AndIdleOnesAreClosed) {
  ServerOptions opts;
  opts.maxConnections = 3;
  opts.idleTimeout = 300ms;
  start(sessionMeta(), opts);
  // Sends a request without "Connection: close" and returns the status line, leaving the
  // connection open and idle. It gives up after 20 reads of 100 ms, and the result then does not
  // match.
  auto served = [&](probe::Conn& c) {
    c.send("GET /api/stats HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string raw;
    for (int i = 0; i < 20 && raw.find("\r\n\r\n") == std::string::npos; ++i)
      c.readSome(raw, 100ms);
    return raw.substr(0, raw.find("\r\n"));
  };
  probe::Stream stream(port_);
  ASSERT_TRUE(stream.opened());
  // The stream and these two connections fill all three places, so the next one is over the cap.
  probe::Conn first(port_), second(port_);
  // Taken before the two requests, so the measured span includes the whole idle time. The later
  // check allows one clock tick less for rounding.
  const auto idleSince = std::chrono::steady_clock::now();
  ASSERT_EQ(served(first), "HTTP/1.1 200 OK");
  ASSERT_EQ(served(second), "HTTP/1.1 200 OK");

  for (int round = 0; round < 2; ++round) { // a refusal frees its place again
    std::string raw;
    probe::Conn over(port_);
    over.send("GET /api/stats HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(over.readToClose(raw, 5s));
    auto res = probe::parse(raw);
    EXPECT_EQ(res.status, 503) << raw;
    EXPECT_EQ(res.body, "Service unavailable: too many connections to the inspector.\n");
  }

  std::string raw;
  EXPECT_TRUE(first.readToClose(raw, 5s)) << "an idle connection is closed";
  EXPECT_TRUE(second.readToClose(raw, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - idleSince, 300ms - tarn::testing::kClockTick);
  probe::Conn next(port_);
  EXPECT_EQ(served(next), "HTTP/1.1 200 OK") << "their places are free again";

  srv_->Record(eventNamed("still-streaming"));
  auto m = stream.messages(1);
  ASSERT_EQ(m.size(), 1u) << "the stream outlived the idle timeout";
  EXPECT_EQ(idOf(m[0]), "still-streaming");
}

/// Bytes that are not UTF-8, so a HAR entry holds them as base64 (a third larger).
std::string binaryBody(std::size_t n) {
  std::string b(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<char>(0x80 | (i * 7 % 64));
  return b;
}

// HAR entries are encoded for each reader alone: two at a time over all readers, however
// many there are, so readers add at most two entries to the store's memory. Two readers that
// stop reading hold both turns, and a third waits for one; a turn held past the write
// timeout is taken back by closing its reader.
TEST_F(InspectorTest, HarReadersEncodeTwoEntriesAtATime) {
  struct Row {
    const char* name;
    std::chrono::milliseconds writeTimeout;
    bool stalledReadersDrain; // else they are left stalled for the timeout to end them
  } rows[] = {{"turns come back as the stalled readers read", 30s, true},
              {"turns held too long are taken back", 500ms, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerOptions opts;
    opts.harWriteTimeout = row.writeTimeout;
    start(sessionMeta(), opts);
    // 8 MiB of such bytes become about 11.2 million characters of base64 for each entry.
    constexpr std::size_t kBody = 8u << 20; // each entry far past the socket buffers
    for (const char* id : {"a", "b"})
      srv_->Record(eventNamed(id, binaryBody(kBody)));
    const std::string get = "GET /api/har HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

    // The small receive window keeps the clients from taking in much, so the server's write of an
    // entry gets stuck while its turn is held.
    probe::Conn stalled1(port_, 4096), stalled2(port_, 4096);
    stalled1.send(get);
    stalled2.send(get);
    std::this_thread::sleep_for(300ms); // both hold a turn, their writes stuck
    probe::Conn waiting(port_);
    waiting.send(get);
    std::string raw;
    for (int i = 0; i < 5; ++i)
      waiting.readSome(raw, 100ms);
    // 64 KiB leaves room for the head and the opening of the document but is far less than one
    // entry, so staying below it means no entry was sent in full.
    EXPECT_LT(raw.size(), 64u * 1024) << "no entry before a turn is free";

    if (row.stalledReadersDrain) {
      std::string all1, all2;
      // Both readers are drained at the same time. The waiting one may take the first turn that
      // comes free, and if the other stalled reader still held the second, the one being read
      // would find none left for its next entry.
      std::thread other([&] { EXPECT_TRUE(stalled2.readToClose(all2, 60s)); });
      EXPECT_TRUE(stalled1.readToClose(all1, 60s));
      other.join();
      // Two entries in base64 come to about 22 million bytes, against 16777216 for twice the raw
      // size, so this needs both entries to be there.
      EXPECT_GT(all1.size(), 2 * kBody);
      EXPECT_EQ(all1.size(), all2.size());
    }
    EXPECT_TRUE(waiting.readToClose(raw, 60s));
    auto res = probe::parse(raw);
    ASSERT_EQ(res.status, 200);
    auto entries = boost::json::parse(res.body).at("log").at("entries").as_array();
    EXPECT_EQ(entries.size(), 2u) << "the waiting reader got the whole document";
    if (!row.stalledReadersDrain) {
      std::string rest;
      EXPECT_TRUE(stalled1.readToClose(rest, 10s));
      // The reader now takes whatever was already sent to it. That stays below the size of two
      // entries, so its document ended early.
      EXPECT_LT(rest.size(), 2 * kBody) << "a reader past the write timeout was cut off";
    }
    (void)srv_->Close(Context::withTimeout(Context::background(), 2s));
  }
}

// Starting on a port that cannot be had is no error: port() is 0, and Record and Close still work,
// so the caller needs no special case.
TEST(InspectorStart, PortTakenIsSilent) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 is left in the address, so the system picks a free port, and getsockname fills in which
  // one. Holding it in the listening state keeps it taken while the servers are started.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int taken = ntohs(addr.sin_port);

  // Besides the taken port, 70000 is above the largest TCP port, 65535, and -1 is below zero; both
  // must end the same way.
  for (int port : {taken, 70000, -1}) {
    SCOPED_TRACE(port);
    auto srv = Server::New(port, sessionMeta());
    srv->Start();
    EXPECT_EQ(srv->port(), 0);
    srv->Record(eventNamed("still-fine"));
    EXPECT_TRUE(srv->Close(Context::withTimeout(Context::background(), 2s)).ok());
  }
  ::close(fd);
}

// Makes one request without asking for a close, so the connection stays open, and then closes the
// server.
TEST_F(InspectorTest, CloseClosesIdleConnectionsAndStopsAccepting) {
  // A keep-alive connection that has finished its request counts as idle.
  probe::Conn idle(port_);
  idle.send("GET /api/requests HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string raw;
  idle.readSome(raw, 2s);
  ASSERT_NE(raw.find("200 OK"), std::string::npos);

  auto ctx = Context::withTimeout(Context::background(), 5s);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv_->Close(ctx).ok());
  // The deadline is 5 s. Ending before 4 s shows that Close closed the idle connection itself and
  // did not just wait until time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
  EXPECT_TRUE(idle.readToClose(raw, 2s));
  probe::Conn after(port_);
  // A new connection must fail to open, so the listening socket is gone and not merely left
  // unanswered.
  EXPECT_FALSE(after.ok());
}

// An open page must not hold the session's close for the whole deadline: Close ends it.
TEST_F(InspectorTest, CloseEndsOpenStreams) {
  srv_->Record(eventNamed("purged"));
  probe::Stream stream(port_);
  ASSERT_TRUE(stream.opened());

  auto ctx = Context::withTimeout(Context::background(), 5s);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv_->Close(ctx).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
  // The time limit above shows that Close returned early; this shows that the client really saw
  // the end of its stream.
  EXPECT_TRUE(stream.closedWithin(2s));
}

// Lets a client ask for 16 MiB and read none of it. The answer cannot be finished, so Close must
// give up at its own deadline and report it.
TEST_F(InspectorTest, CloseWithAnAnswerBeingWrittenEndsAtTheDeadline) {
  const std::string body(1 << 20, 'x');
  for (int i = 0; i < 16; ++i) // far beyond what the sockets can buffer
    srv_->Record(eventNamed(std::to_string(i), body));
  probe::Conn stalled(port_, 4096);
  stalled.send("GET /api/requests HTTP/1.1\r\nHost: localhost\r\n\r\n"); // never read
  // Gives the server time to begin the answer; otherwise Close might find a connection with
  // nothing being written.
  std::this_thread::sleep_for(200ms);

  auto ctx = Context::withTimeout(Context::background(), 300ms);
  const auto begin = std::chrono::steady_clock::now();
  Status st = srv_->Close(ctx);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "context deadline exceeded");
  // The lower bound is 50 ms under the deadline to allow for timing, and shows that Close did wait
  // for the answer. The upper bound shows that it did not go on waiting for the client.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

// The inner scope destroys the stream, and with it the client's connection, before Close is
// called.
TEST_F(InspectorTest, ClosedStreamIsUnsubscribed) {
  {
    probe::Stream gone(port_);
    ASSERT_TRUE(gone.opened());
  }
  // The server notices the closed page, so Close has nothing left to wait for.
  EXPECT_TRUE(srv_->Close(Context::withTimeout(Context::background(), 2s)).ok());
}

// The time is held in nanoseconds so that a row can state the smallest fraction the text can show.
struct TimestampRow {
  const char* name;
  std::chrono::nanoseconds sinceEpoch;
  const char* text;
};

// The fraction has up to nine digits with trailing zeros removed: 120 ms is .12 and one nanosecond
// needs all nine. A whole second has neither fraction nor point.
TEST(InspectorEvent, TimestampsAreRfc3339InUtc) {
  using namespace std::chrono;
  const auto base = sys_days{2024y / May / 1} + 9h + 30min + 12s;
  const TimestampRow rows[] = {
      {"half second", (base + 500ms).time_since_epoch(), "2024-05-01T09:30:12.5Z"},
      {"whole second", base.time_since_epoch(), "2024-05-01T09:30:12Z"},
      {"one nanosecond", (base + 1ns).time_since_epoch(), "2024-05-01T09:30:12.000000001Z"},
      {"nine digits", (base + 123456789ns).time_since_epoch(), "2024-05-01T09:30:12.123456789Z"},
      {"trailing zeros", (base + 120ms).time_since_epoch(), "2024-05-01T09:30:12.12Z"},
      {"epoch", 0ns, "1970-01-01T00:00:00Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The cast is explicit because the system clock's own unit may be coarser than a nanosecond,
    // and such a conversion is not made implicitly.
    system_clock::time_point t{duration_cast<system_clock::duration>(row.sinceEpoch)};
    EXPECT_EQ(formatTimestamp(t), row.text);
  }
}

// Fills both structs by position, so the expected JSON also shows which field each value belongs
// to: "src" is the source and "bad" the signature status. The 4 request bytes are the length of
// "body", and the empty error is left out.
TEST(InspectorEvent, MadeFromRequestAndResult) {
  IncomingRequest req{"r1", "PUT", "/p", "a=1", std::nullopt, "body", "src", "bad"};
  ForwardResult res{"r1", 201, HeaderMap{{"k", "v"}}, "answer", 7, ""};
  using namespace std::chrono;
  // The time is passed in so the timestamp can be compared; the other tests leave it out and do
  // not check it.
  auto t = system_clock::time_point{sys_days{2024y / May / 1}.time_since_epoch()};
  EXPECT_EQ(encodeEvent(makeEvent(req, res, t)),
            "{\"id\":\"r1\",\"timestamp\":\"2024-05-01T00:00:00Z\",\"method\":\"PUT\","
            "\"path\":\"/p\",\"queryString\":\"a=1\",\"signatureStatus\":\"bad\","
            "\"sourceId\":\"src\",\"requestHeaders\":null,\"requestBody\":\"body\","
            "\"requestBytes\":4,\"responseStatus\":201,\"responseHeaders\":{\"k\":\"v\"},"
            "\"responseBody\":\"answer\",\"latencyMs\":7}");
}

// Encodes the same event without and with an arrival time. The end of the text is compared, which
// fixes receivedAt as the last key, directly after replayOf.
TEST(InspectorEvent, ArrivalTimeIsWrittenOnlyWhenKnown) {
  IncomingRequest req{"r1", "POST", "/p", "", std::nullopt, "", "", ""};
  ForwardResult res{"r1", 200, HeaderMap{}, "", 1, ""};
  CapturedEvent ev = makeEvent(req, res);
  EXPECT_EQ(encodeEvent(ev).find("receivedAt"), std::string::npos);
  ev.ReplayOf = "r0";
  ev.ReceivedAt = "2024-05-01T09:30:12.25Z";
  const std::string json = encodeEvent(ev);
  EXPECT_TRUE(json.ends_with(",\"replayOf\":\"r0\",\"receivedAt\":\"2024-05-01T09:30:12.25Z\"}"))
      << json;
}

// The request arrived with a cookie and x-a "1", and the target was sent x-a "2", a new x-gw and
// no cookie. Each of these three edits must be named in its own list.
TEST(InspectorEvent, HeaderOptionsShowWhatTheTargetWasSent) {
  IncomingRequest req{"r1", "POST", "/p", "", HeaderMap{{"cookie", "c"}, {"x-a", "1"}}, "", "", ""};
  ForwardResult res{"r1", 200, HeaderMap{}, "", 1, ""};
  auto sent = std::make_shared<SentHeaders>();
  sent->Headers = {{"host", "app.test"}, {"x-a", "2"}, {"x-gw", "on"}};
  // The host appears among the sent headers, but the expected headerEdits name it in none of the
  // three lists.
  sent->HostChosen = true;
  sent->Added = {"x-gw"};
  sent->Rewritten = {"x-a"};
  sent->Removed = {"cookie"};
  res.Sent = sent;
  const std::string json = encodeEvent(makeEvent(req, res));
  // The relayed headers stay as delivered; what was sent and the marks come beside them.
  EXPECT_NE(json.find("\"requestHeaders\":{\"cookie\":\"c\",\"x-a\":\"1\"}"), std::string::npos);
  EXPECT_NE(json.find("\"sentHeaders\":{\"host\":\"app.test\",\"x-a\":\"2\",\"x-gw\":\"on\"},"
                      "\"headerEdits\":{\"added\":[\"x-gw\"],\"rewritten\":[\"x-a\"],"
                      "\"removed\":[\"cookie\"]}"),
            std::string::npos)
      << json;
  // The same request without a record of what was sent has no sentHeaders key at all, rather than
  // an empty one.
  res.Sent = nullptr;
  EXPECT_EQ(encodeEvent(makeEvent(req, res)).find("sentHeaders"), std::string::npos);
}

} // namespace
} // namespace tarn::inspector

namespace tarn::inspector {
namespace {

/// One request to [::1]:port over a plain socket; the whole answer as sent ("" when the
/// connection fails).
std::string askOverV6(int port, const std::string& request) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return "";
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

/// A listening socket on [::1]:port (0: any), as another program would hold it; -1 when the
/// system has no IPv6 loopback.
int holdV6(int port, int& bound) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  bound = ntohs(addr.sin6_port);
  return fd;
}

// A browser may resolve localhost to ::1 first: the inspector is there too, with the same
// Host and Origin checks.
TEST_F(InspectorTest, ServesBothLoopbackAddressesWithTheSameChecks) {
  int ignored = 0;
  // Opened only to learn whether the machine has ::1 and closed again at once; the port it got is
  // not used.
  const int probe = holdV6(0, ignored);
  if (probe < 0)
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  ::close(probe);
  // With both addresses served, the URL may say localhost, as either way of resolving that name
  // reaches this server.
  EXPECT_EQ(srv_->url(), "http://localhost:" + std::to_string(port_));
  struct Row {
    const char* name;
    std::string request;
    std::string statusLine;
  } rows[] = {
      {"the page", "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"by its address", "GET /api/stats HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"another host", "GET / HTTP/1.1\r\nHost: evil.test\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\n"},
      {"a cross-origin clear",
       "POST /api/clear HTTP/1.1\r\nHost: [::1]\r\nOrigin: http://evil.test\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\n"},
  };
  for (const Row& row : rows) {
    const std::string answer = askOverV6(port_, row.request);
    // Only the first line is compared. A connection that failed gives an empty answer, which does
    // not match either.
    EXPECT_EQ(answer.substr(0, row.statusLine.size()), row.statusLine)
        << row.name << ": " << answer;
  }
}

TEST(InspectorPorts, PortTakenOnV6AloneIsPassedOver) {
  int held = 0;
  const int fd = holdV6(0, held);
  if (fd < 0)
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  // With ports to fall back to, one free on both addresses is taken.
  ServerOptions withFallback;
  withFallback.portFallback = 10;
  auto srv = Server::New(held, std::nullopt, withFallback);
  srv->Start();
  EXPECT_NE(srv->port(), held);
  EXPECT_GT(srv->port(), 0);
  EXPECT_EQ(srv->url(), "http://localhost:" + std::to_string(srv->port()));
  (void)srv->Close(Context::withTimeout(Context::background(), 2s));

  // Without, 127.0.0.1 alone serves, and the URL names it: localhost could reach the holder.
  auto alone = Server::New(held, std::nullopt);
  alone->Start();
  EXPECT_EQ(alone->port(), held);
  EXPECT_EQ(alone->url(), "http://127.0.0.1:" + std::to_string(held));
  (void)alone->Close(Context::withTimeout(Context::background(), 2s));
  ::close(fd);
}

} // namespace
} // namespace tarn::inspector
