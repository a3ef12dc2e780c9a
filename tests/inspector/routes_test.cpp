// The inspector's debugging routes over real HTTP: exact bodies, replay, HAR, the store's
// budget, kept-alive connections and port fallback.

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "http_probe.h"
#include "inspector/inspector.h"
#include "support/ports.h"

namespace tarn::inspector {
namespace {

using namespace std::chrono_literals;
using probe::request;

// Yields the 256 byte values in order, 0x00 to 0xFF, so a body made from it holds NUL, CR, LF and
// bytes that are not UTF-8. Any step that treats a body as text or as a C string would change it
// and fail the comparison.
std::string allBytes() {
  std::string s;
  // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
  for (int i = 0; i < 256; ++i)
    s.push_back(static_cast<char>(i));
  return s;
}

// Builds a fixed POST to /hook. The id is repeated in the X-Id header, so a test can tell from the
// headers alone which event it holds.
CapturedEvent event(const std::string& id, Bytes reqBody = Bytes("{}"),
                    Bytes resBody = Bytes("ok")) {
  CapturedEvent ev;
  ev.ID = id;
  ev.Timestamp = "2024-05-01T09:30:12.5Z";
  ev.Method = "POST";
  ev.Path = "/hook";
  // The three values cover a plain one, a plus sign and a percent escape. The HAR test expects
  // this string unchanged in the URL but decoded in the parameter list, as "two words" and "/".
  ev.QueryString = "a=1&b=two+words&c=%2F";
  ev.RequestHeaders = HeaderMap{{"Content-Type", "application/octet-stream"}, {"X-Id", id}};
  // The size is taken before the body is moved away on the next line; the other way round it would
  // describe a moved-from value.
  ev.RequestBytes = static_cast<std::int64_t>(reqBody.size());
  ev.RequestBody = std::move(reqBody);
  ev.ResponseStatus = 200;
  ev.ResponseHeaders = HeaderMap{{"content-type", "text/plain"}};
  ev.ResponseBody = std::move(resBody);
  ev.LatencyMs = 3;
  return ev;
}

/// One request with a body, "Connection: close", the whole answer read.
probe::Response send(int port, const std::string& method, const std::string& target,
                     const std::vector<std::string>& headers, const std::string& body) {
  // The answer is read until the server closes, so the "Connection: close" in the head is what
  // lets this return promptly instead of waiting out the 10 s. Entries of headers are whole lines
  // without their CRLF, and Content-Length is sent even for an empty body, as 0.
  probe::Conn c(port);
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& h : headers)
    raw += h + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  c.send(raw);
  std::string answer;
  c.readToClose(answer, 10s);
  return probe::parse(answer);
}

boost::json::object parseObject(const std::string& text) {
  return boost::json::parse(text).as_object();
}

std::string str(const boost::json::value& v) {
  return std::string(v.as_string());
}

class Routes : public ::testing::Test {
protected:
  // Options are handed over when the server is made, so a test fills them in before calling this.
  // Port 0 lets the system choose a free port, and port() gives the real one after Start; it would
  // be 0 had nothing been bound. A second call replaces the server and the port. A failed ASSERT
  // here leaves only this helper, not the calling test.
  void start(ServerOptions opts = {}) {
    srv_ = Server::New(0, Meta{{"localTarget", "http://127.0.0.1:3000"}}, std::move(opts));
    srv_->Start();
    port_ = srv_->port();
    ASSERT_GT(port_, 0);
  }
  std::shared_ptr<Server> srv_;
  int port_ = 0;
};

// Records one event with two different bodies and one with none, then fetches them through a table
// of paths.
TEST_F(Routes, BodiesComeBackExactAsInertDownloads) {
  start();
  std::string reversed = allBytes();
  // The response is the request reversed, so a route that served the wrong one of the two bodies
  // would be noticed although both have 256 bytes.
  std::reverse(reversed.begin(), reversed.end());
  srv_->Record(event("ev-1", allBytes(), reversed));
  // An event with empty bodies must answer 200 with nothing in it, which keeps "no bytes" apart
  // from the 404 of an unknown id.
  srv_->Record(event("empty", Bytes(), Bytes()));

  struct Row {
    std::string method, target;
    int status;
    std::string body;
  } rows[] = {
      {"GET", "/api/requests/ev-1/request-body", 200, allBytes()},
      {"GET", "/api/requests/ev-1/response-body", 200, reversed},
      {"GET", "/api/requests/ev%2D1/request-body", 200, allBytes()}, // escapes decoded
      {"GET", "/api/requests/empty/response-body", 200, ""},
      {"HEAD", "/api/requests/ev-1/request-body", 200, ""},
      {"GET", "/api/requests/nope/request-body", 404, ""},
      {"GET", "/api/requests/nope/response-body", 404, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    auto r = request(port_, row.method, row.target);
    EXPECT_EQ(r.status, row.status);
    // For a refused row only the status and the plain text type are checked; its body column is
    // not compared.
    if (row.status != 200) {
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
      continue;
    }
    EXPECT_EQ(r.body, row.body);
    // Whatever the captured bytes are (an HTML page, a script), they never render here.
    EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(r.headers["content-disposition"], "attachment");
    EXPECT_EQ(r.headers["content-security-policy"], "sandbox");
    // A HEAD answer has no body but still announces the length a GET would deliver, here the 256
    // bytes of allBytes().
    if (row.method == "HEAD") {
      EXPECT_EQ(r.headers["content-length"], "256");
    }
  }
  // Paths next to the new routes still get the page.
  for (const char* path : {"/api/requests/", "/api/requests/ev-1", "/api/requests/ev-1/other",
                           "/api/requests//request-body"}) {
    SCOPED_TRACE(path);
    auto r = request(port_, "GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
  }
}

// Records the same result twice, first cut and then whole, and looks at the flag both in the
// snapshot and in the encoder's direct output.
TEST_F(Routes, TruncatedAnswerIsFlagged) {
  start();
  IncomingRequest req;
  req.RequestID = "cut";
  req.Method = "GET";
  req.Path = "/big";
  ForwardResult res;
  res.StatusCode = 200;
  res.Headers = HeaderMap{};
  res.RawBody = std::string(1000, 'b');
  res.Truncated = true;
  srv_->Record(makeEvent(req, res));
  res.Truncated = false;
  req.RequestID = "whole";
  srv_->Record(makeEvent(req, res));

  auto events = parseObject(request(port_, "GET", "/api/requests").body).at("events").as_array();
  ASSERT_EQ(events.size(), 2u);
  // The snapshot lists the newest first, so index 0 is "whole" and index 1 is "cut". The key is
  // left out when the answer is complete, not written as false.
  EXPECT_FALSE(events[0].as_object().contains("responseTruncated"));
  EXPECT_TRUE(events[1].as_object().at("responseTruncated").as_bool());
  // The lambda flags a copy, since res itself was set back to false above. The closing brace in
  // the searched text also pins the key as the last one of this event.
  EXPECT_NE(encodeEvent(makeEvent(req,
                                  [&] {
                                    auto r = res;
                                    r.Truncated = true;
                                    return r;
                                  }()))
                .find(",\"responseTruncated\":true}"),
            std::string::npos);
}

/// A replay callback that records what it was asked to send.
struct FakeTarget {
  // The callback keeps a pointer to this object, so the object must outlive every call of it. It
  // answers at once, on the calling thread, by running done before it returns.
  ReplayFn fn() {
    return [this](IncomingRequest req, const ReplayAsk& ask, const ReplayDone& done) {
      {
        // The lock covers only the two lists and is released before done runs, so whatever done
        // sets off does not happen under mu. Both lists grow under the same lock, which keeps
        // seen[i] and asked[i] about the same replay.
        MutexLock lock(mu);
        seen.push_back(req);
        asked.push_back(ask);
      }
      ForwardResult res;
      res.RequestID = req.RequestID;
      res.StatusCode = 202;
      res.Headers = HeaderMap{{"x-replayed", "yes"}};
      // The answer is built from the request body, so this has to come before req is moved into
      // done.
      res.RawBody = "again:" + std::string(req.RawBody.view());
      res.LatencyMs = 1;
      done(std::move(req), std::move(res));
    };
  }
  // Hands out a copy made under the lock. The test can then index it freely while later replays
  // are still being added.
  std::vector<IncomingRequest> taken() {
    MutexLock lock(mu);
    return seen;
  }
  std::vector<ReplayAsk> asks() {
    MutexLock lock(mu);
    return asked;
  }
  Mutex mu;
  std::vector<IncomingRequest> seen TARN_GUARDED_BY(mu);
  std::vector<ReplayAsk> asked TARN_GUARDED_BY(mu);
};

// Replays one recorded event without changes and follows it through four places: the route's
// answer, what the target was given, the list of events and the exact body route.
TEST_F(Routes, ReplaySendsTheCapturedRequestAndRecordsTheOutcome) {
  FakeTarget target;
  ServerOptions opts;
  opts.replay = target.fn();
  start(opts);
  CapturedEvent original = event("orig", allBytes());
  original.SourceID = "src_1";
  original.Session = "shop";
  srv_->Record(original);

  // This is the server's own origin, which the route accepts. The last replay of this test sends
  // no Origin line and is accepted too.
  const std::string origin = "Origin: http://localhost:" + std::to_string(port_);
  auto r = send(port_, "POST", "/api/requests/orig/replay", {origin}, "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json");
  auto ev = parseObject(r.body);
  EXPECT_EQ(str(ev.at("replayOf")), "orig");
  EXPECT_NE(str(ev.at("id")), "orig");
  // Two statuses are in play: the route answers 200 because the replay took place, while the
  // target's own 202 is found inside the event.
  EXPECT_EQ(ev.at("responseStatus").as_int64(), 202);
  EXPECT_EQ(str(ev.at("path")), "/hook");

  auto seen = target.taken();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Path, "/hook");
  EXPECT_EQ(seen[0].QueryString, original.QueryString);
  EXPECT_EQ(seen[0].Headers, original.RequestHeaders);
  EXPECT_EQ(seen[0].RawBody, allBytes());
  EXPECT_EQ(seen[0].SourceID, "src_1");
  // The new id is shared by the request the target gets and the event that is kept, so the two can
  // be matched.
  EXPECT_EQ(seen[0].RequestID, str(ev.at("id")));
  EXPECT_EQ(target.asks()[0].session, "shop") << "the replay goes to the original's session";
  EXPECT_EQ(str(ev.at("session")), "shop");

  // The replay is kept like any event, newest first, and its answer's bytes are exact.
  auto events = parseObject(request(port_, "GET", "/api/requests").body).at("events").as_array();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(str(events[0].at("id")), str(ev.at("id")));
  auto body = request(port_, "GET", "/api/requests/" + str(ev.at("id")) + "/response-body");
  // The fake answers "again:" followed by the request body, 6 + 256 = 262 bytes, so this shows
  // that binary data survived both the way out and the way back.
  EXPECT_EQ(body.body, "again:" + allBytes());
  // A replay can itself be replayed.
  EXPECT_EQ(send(port_, "POST", "/api/requests/" + str(ev.at("id")) + "/replay", {}, "").status,
            200);
}

// Sends four replays of one event, the first with everything replaced and the others with one
// field, none, or only the signature choice. The index into seen and asks follows that order.
TEST_F(Routes, ReplayOverrides) {
  FakeTarget target;
  ServerOptions opts;
  opts.replay = target.fn();
  start(opts);
  srv_->Record(event("orig", "old body"));

  const std::string edited = allBytes();
  boost::json::object o;
  o["method"] = "PUT";
  o["path"] = "/other/path";
  o["queryString"] = "q=%20x";
  o["headers"] = boost::json::object{{"X-New", "1"}, {"Content-Type", "application/json"}};
  o["bodyBase64"] = base64::encode(edited);
  auto r = send(port_, "POST", "/api/requests/orig/replay",
                {"Content-Type: application/json; charset=utf-8"}, boost::json::serialize(o));
  ASSERT_EQ(r.status, 200) << r.body;
  auto seen = target.taken();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "PUT");
  EXPECT_EQ(seen[0].Path, "/other/path");
  EXPECT_EQ(seen[0].QueryString, "q=%20x");
  // Given headers replace the whole set: the original's X-Id is gone, not merged in. The extra
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(seen[0].Headers, (HeaderMap{{"X-New", "1"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(seen[0].RawBody, edited);
  auto ev = parseObject(r.body);
  EXPECT_EQ(str(ev.at("method")), "PUT");
  // The size belongs to the edited body of 256 bytes, not to the 8 bytes of "old body".
  EXPECT_EQ(ev.at("requestBytes").as_int64(), 256);

  // Only what is given changes; an empty object replays the original.
  ASSERT_EQ(send(port_, "POST", "/api/requests/orig/replay", {"Content-Type: application/json"},
                 R"({"path":"/only"})")
                .status,
            200);
  ASSERT_EQ(
      send(port_, "POST", "/api/requests/orig/replay", {"Content-Type: application/json"}, "{}")
          .status,
      200);
  ASSERT_EQ(send(port_, "POST", "/api/requests/orig/replay", {"Content-Type: application/json"},
                 R"({"signature":"original"})")
                .status,
            200);
  seen = target.taken();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].Path, "/only");
  // With only a path given, the method and body still come from the recorded event.
  EXPECT_EQ(seen[1].Method, "POST");
  EXPECT_EQ(seen[1].RawBody, "old body");
  EXPECT_EQ(seen[2].Path, "/hook");
  const auto asks = target.asks();
  EXPECT_TRUE(asks[2].freshSignature) << "signed afresh unless the page asks otherwise";
  EXPECT_FALSE(asks[3].freshSignature);
}

// Each row breaks one rule and is otherwise acceptable, so its status tells which check refused
// it. The rows share one server, whose untouched state is checked after the loop.
TEST_F(Routes, ReplayRefusals) {
  FakeTarget target;
  ServerOptions opts;
  opts.replay = target.fn();
  start(opts);
  srv_->Record(event("orig"));
  const std::string json = "Content-Type: application/json";
  struct Row {
    std::string name, method, target;
    std::vector<std::string> headers;
    std::string body;
    int status;
  } rows[] = {
      {"cross-origin",
       "POST",
       "/api/requests/orig/replay",
       {"Origin: http://evil.example", json},
       "{}",
       403},
      {"other port's page",
       "POST",
       "/api/requests/orig/replay",
       {"Origin: http://localhost:1", json},
       "{}",
       403},
      {"text/plain (a form)",
       "POST",
       "/api/requests/orig/replay",
       {"Content-Type: text/plain"},
       "{}",
       415},
      {"form-encoded",
       "POST",
       "/api/requests/orig/replay",
       {"Content-Type: application/x-www-form-urlencoded"},
       "a=b",
       415},
      {"multipart",
       "POST",
       "/api/requests/orig/replay",
       {"Content-Type: multipart/form-data; boundary=x"},
       "--x--",
       415},
      {"body without a type", "POST", "/api/requests/orig/replay", {}, "{}", 415},
      {"json look-alike",
       "POST",
       "/api/requests/orig/replay",
       {"Content-Type: application/jsonp"},
       "{}",
       415},
      {"GET", "GET", "/api/requests/orig/replay", {}, "", 405},
      {"unknown id", "POST", "/api/requests/gone/replay", {json}, "{}", 404},
      {"not JSON", "POST", "/api/requests/orig/replay", {json}, "{nope", 400},
      {"not an object", "POST", "/api/requests/orig/replay", {json}, "[]", 400},
      {"method not a string", "POST", "/api/requests/orig/replay", {json}, R"({"method":1})", 400},
      {"empty method", "POST", "/api/requests/orig/replay", {json}, R"({"method":""})", 400},
      {"header not a string",
       "POST",
       "/api/requests/orig/replay",
       {json},
       R"({"headers":{"a":1}})",
       400},
      {"bad base64", "POST", "/api/requests/orig/replay", {json}, R"({"bodyBase64":"@@@@"})", 400},
      {"signature neither fresh nor original",
       "POST",
       "/api/requests/orig/replay",
       {json},
       R"({"signature":"maybe"})",
       400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = send(port_, row.method, row.target, row.headers, row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
  }
  // Checked once after all rows: nothing reached the target, and the one event left is the
  // recorded original, so a refusal is not kept as an event either.
  EXPECT_TRUE(target.taken().empty()) << "a refused replay sends nothing";
  auto events = parseObject(request(port_, "GET", "/api/requests").body).at("events").as_array();
  EXPECT_EQ(events.size(), 1u);

  // Without a local target to send to, replay is unavailable.
  auto bare = Server::New(0, std::nullopt);
  bare->Start();
  bare->Record(event("orig"));
  EXPECT_EQ(send(bare->port(), "POST", "/api/requests/orig/replay", {}, "").status, 503);
}

/// The names of this process's threads that start with "tarn-insp".
std::vector<std::string> inspectorThreads() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    // A search allowed to match only at position 0 is a prefix test, so threads with a longer
    // "tarn-insp" name would be listed too.
    if (name.rfind("tarn-insp", 0) == 0)
      names.push_back(name);
  }
  return names;
}

/// A slow local target: the replays it is given, answered when the test says.
struct HeldReplays {
  ReplayFn fn() {
    // The request and done are taken by value because they are kept after this call returns.
    // Nothing is answered here; the replay stays open until answer() takes it from the queue.
    return [this](IncomingRequest req, const ReplayAsk&, ReplayDone done) {
      MutexLock lock(mu);
      held.emplace_back(std::move(req), std::move(done));
      arrived.notifyAll();
    };
  }
  /// Answers the oldest held replay with `status`, from another thread; false when none came.
  bool answer(int status, bool twice = false) {
    std::pair<IncomingRequest, ReplayDone> next;
    {
      MutexLock lock(mu);
      if (!arrived.waitFor(lock, 10s, [&]() TARN_REQUIRES(mu) { return !held.empty(); }))
        return false;
      // The entry leaves the queue under the lock, and the lock is gone before done is called, so
      // done may lead to another replay being queued without blocking on mu.
      next = std::move(held.front());
      held.pop_front();
    }
    // The thread refers to next on this stack, which holds because it is joined before the
    // function returns. The request is passed as a copy, so a second call of done gets it intact.
    std::thread([&next, status, twice] {
      ForwardResult res;
      res.RequestID = next.first.RequestID;
      res.StatusCode = status;
      res.Headers = HeaderMap{};
      next.second(next.first, res);
      if (twice)
        next.second(next.first, res);
    }).join();
    return true;
  }
  // Waits until a replay has arrived but leaves it in the queue, so a test can act while it is in
  // flight and call answer() afterwards.
  bool waitForOne() {
    MutexLock lock(mu);
    return arrived.waitFor(lock, 10s, [&]() TARN_REQUIRES(mu) { return !held.empty(); });
  }
  Mutex mu;
  CondVar arrived;
  std::deque<std::pair<IncomingRequest, ReplayDone>> held TARN_GUARDED_BY(mu);
};

// The forward runs elsewhere: the inspector keeps serving meanwhile, has no thread for
// replays, and a close waits for the replay's answer to be written.
TEST_F(Routes, ReplayInFlightDoesNotHoldUpOtherRequestsNorItsClose) {
  HeldReplays target;
  ServerOptions opts;
  opts.replay = target.fn();
  start(opts);
  srv_->Record(event("orig"));
  // Opened before the replay so that the replayed event is delivered to it; a stream gets only
  // what is recorded after it opened.
  probe::Stream stream(port_);
  EXPECT_TRUE(stream.opened());
  auto replay = [this] {
    return std::async(std::launch::async, [this] {
      return send(port_, "POST", "/api/requests/orig/replay", {}, "").status;
    });
  };
  auto first = replay();
  ASSERT_TRUE(target.waitForOne());
  EXPECT_EQ(request(port_, "GET", "/api/stats", {}, 5s).status, 200);
  // Measured while the replay is still held, when a thread made for it would show up as a second
  // name.
  EXPECT_EQ(inspectorThreads(), std::vector<std::string>{"tarn-inspector"});
  ASSERT_TRUE(target.answer(201, true)); // the second call is ignored
  EXPECT_EQ(first.get(), 200);
  auto m = stream.messages(1);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_NE(m[0].find("\"replayOf\":\"orig\""), std::string::npos);
  // Two events are the original and one replay. Had the second call of done counted, there would
  // be three.
  EXPECT_EQ(srv_->stats().events, 2u);

  // Closing while a replay is in flight: its answer is still written, then the close ends.
  auto second = replay();
  // The replay must have reached the target before Close begins, or the test would not show a
  // close with work in flight.
  ASSERT_TRUE(target.waitForOne());
  auto closed = std::async(std::launch::async, [this] {
    return srv_->Close(Context::withTimeout(Context::background(), 10s)).ok();
  });
  // Still waiting after 200 ms shows that Close holds on for the replay. It has 10 s in all, so
  // the answer given next arrives well within its deadline.
  EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(target.answer(202));
  EXPECT_EQ(second.get(), 200);
  EXPECT_TRUE(closed.get());
}

// Records a text event, a binary one and a failed one, and checks an entry for each. The order is
// the reverse of /api/requests, so entries[0] is the first recorded.
TEST_F(Routes, HarHoldsEveryKeptEventOldestFirstWithExactBodies) {
  ServerOptions opts;
  opts.version = "9.9.9";
  start(opts);
  srv_->Record(event("text", "{\"caf\xc3\xa9\":\"<b>\"}", Bytes()));
  srv_->Record(event("binary", allBytes(), "\xff\xfe"));
  CapturedEvent failed = event("failed", Bytes(), "{\"error\":\"x\"}");
  failed.ResponseStatus = 502;
  failed.Error = "connection refused";
  failed.ReplayOf = "text";
  srv_->Record(failed);

  auto r = request(port_, "GET", "/api/har");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  auto log = parseObject(r.body).at("log").as_object();
  EXPECT_EQ(str(log.at("version")), "1.2");
  EXPECT_EQ(str(log.at("creator").at("name")), "tarn");
  EXPECT_EQ(str(log.at("creator").at("version")), "9.9.9");
  auto entries = log.at("entries").as_array();
  ASSERT_EQ(entries.size(), 3u);

  auto e0 = entries[0].as_object();
  EXPECT_EQ(str(e0.at("_id")), "text");
  EXPECT_EQ(str(e0.at("startedDateTime")), "2024-05-01T09:30:12.5Z");
  auto req0 = e0.at("request").as_object();
  // The URL is the localTarget from the server's meta, then the path, then the query string as it
  // was received.
  EXPECT_EQ(str(req0.at("url")), "http://127.0.0.1:3000/hook?a=1&b=two+words&c=%2F");
  EXPECT_EQ(str(req0.at("postData").at("text")), "{\"caf\xc3\xa9\":\"<b>\"}");
  // Valid UTF-8 is written as plain text, without an encoding key. The binary event below is
  // marked base64 instead, as JSON text could not hold its bytes unchanged.
  EXPECT_FALSE(req0.at("postData").as_object().contains("encoding"));
  EXPECT_EQ(str(req0.at("postData").at("mimeType")), "application/octet-stream");
  auto query = req0.at("queryString").as_array();
  ASSERT_EQ(query.size(), 3u);
  EXPECT_EQ(str(query[1].at("value")), "two words");
  EXPECT_EQ(str(query[2].at("value")), "/");
  auto headers = req0.at("headers").as_array();
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(str(headers[1].at("name")), "X-Id");
  EXPECT_EQ(str(headers[1].at("value")), "text");
  EXPECT_EQ(e0.at("response").at("content").at("size").as_int64(), 0);

  auto e1 = entries[1].as_object();
  auto post = e1.at("request").at("postData").as_object();
  EXPECT_EQ(str(post.at("encoding")), "base64");
  EXPECT_EQ(base64::decodeLenient(str(post.at("text"))).bytes, allBytes());
  EXPECT_EQ(e1.at("request").at("bodySize").as_int64(), 256);
  auto content = e1.at("response").at("content").as_object();
  EXPECT_EQ(str(content.at("encoding")), "base64");
  EXPECT_EQ(base64::decodeLenient(str(content.at("text"))).bytes, "\xff\xfe");
  EXPECT_EQ(str(content.at("mimeType")), "text/plain");
  EXPECT_EQ(str(e1.at("response").at("statusText")), "OK");

  auto e2 = entries[2].as_object();
  EXPECT_EQ(e2.at("response").at("status").as_int64(), 502);
  EXPECT_EQ(str(e2.at("_error")), "connection refused");
  EXPECT_EQ(str(e2.at("_replayOf")), "text");
  // A request with no body has no postData at all, unlike the response, where an empty body still
  // has a content object of size 0.
  EXPECT_FALSE(e2.at("request").as_object().contains("postData"));

  // Empty store: still a document.
  (void)srv_->Close(Context::withTimeout(Context::background(), 2s));
  start();
  auto empty = parseObject(request(port_, "GET", "/api/har").body);
  EXPECT_TRUE(empty.at("log").at("entries").as_array().empty());
}

// Each body is 4096 bytes against a budget of 10240. Two make 8192 and fit, a third would make
// 12288, so each new event from the third on pushes out the oldest and only e3 and e4 remain.
TEST_F(Routes, ByteBudgetEvictsTheOldestAndFreesTheirBodies) {
  ServerOptions opts;
  opts.maxBytes = 10 * 1024;
  start(opts);
  Bytes first(std::string(4096, 'a'));
  srv_->Record(event("e0", first, Bytes()));
  // One reference is the local variable and one is the stored event; the event passed in was a
  // temporary and is already gone.
  EXPECT_EQ(first.shared().use_count(), 2) << "the store shares the body, it does not copy it";
  for (int i = 1; i < 5; ++i)
    srv_->Record(event("e" + std::to_string(i), std::string(4096, 'b'), Bytes()));
  EXPECT_EQ(first.shared().use_count(), 1) << "an evicted event's body is freed";

  auto events = parseObject(request(port_, "GET", "/api/requests").body).at("events").as_array();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(str(events[0].at("id")), "e4");
  EXPECT_EQ(str(events[1].at("id")), "e3");
  auto stats = parseObject(request(port_, "GET", "/api/stats").body);
  EXPECT_EQ(stats.at("events").as_int64(), 2);
  // Exactly two bodies of 4096: ids, paths and headers are not part of the sum.
  EXPECT_EQ(stats.at("bytes").as_int64(), 8192);
  EXPECT_EQ(stats.at("maxEvents").as_int64(), 250);
  EXPECT_EQ(stats.at("maxBytes").as_int64(), 10240);
  EXPECT_EQ(srv_->stats().bytes, 8192u);

  // Response bytes count too; an event larger than the whole budget is kept alone.
  srv_->Record(event("huge", Bytes(), std::string(20 * 1024, 'h')));
  events = parseObject(request(port_, "GET", "/api/requests").body).at("events").as_array();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(str(events[0].at("id")), "huge");
  EXPECT_EQ(srv_->stats().bytes, 20u * 1024);

  ASSERT_EQ(send(port_, "POST", "/api/clear", {}, "").status, 200);
  EXPECT_EQ(srv_->stats().events, 0u);
  EXPECT_EQ(srv_->stats().bytes, 0u);
}

TEST_F(Routes, SnapshotsOfLargeBodiesAreComplete) {
  start();
  // Several readers at once, each getting every event whole.
  const std::string big(512 * 1024, '\x80'); // every byte invalid UTF-8: six bytes of JSON
  // Every body grows to 3 MiB as JSON, so an event takes about 6 MiB and the whole snapshot about
  // 48 MiB for each reader.
  for (int i = 0; i < 8; ++i)
    srv_->Record(event("big" + std::to_string(i), big, big));
  std::vector<std::thread> readers;
  std::vector<std::size_t> counts(4);
  std::vector<std::size_t> lengths(4);
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&, i] {
      // Each thread writes only its own slot of the vectors, which were sized beforehand, so they
      // need no lock; the join comes before the slots are read.
      auto r = request(port_, "GET", "/api/requests", {}, 60s);
      auto events = parseObject(r.body).at("events").as_array();
      counts[i] = events.size();
      lengths[i] = events.empty() ? 0 : events[7].at("requestBody").as_string().size();
    });
  for (auto& t : readers)
    t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(counts[i], 8u);
    // U+FFFD takes three bytes in UTF-8, so 524288 invalid bytes come back from the parser as
    // 1572864.
    EXPECT_EQ(lengths[i], big.size() * 3) << "each byte as U+FFFD";
  }
  // HTTP/1.0 has no chunks: the body ends with the connection.
  probe::Conn c(port_);
  c.send("GET /api/requests HTTP/1.0\r\nHost: localhost\r\n\r\n");
  std::string raw;
  ASSERT_TRUE(c.readToClose(raw, 30s));
  auto r = probe::parse(raw);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(parseObject(r.body).at("events").as_array().size(), 8u);
}

// Sends three requests over one connection with pauses of 600 ms, three times the header timeout,
// then starts a fourth and leaves its header unfinished.
TEST_F(Routes, IdleKeptAliveConnectionOutlivesTheHeaderTimeout) {
  ServerOptions opts;
  opts.readHeaderTimeout = 200ms;
  start(opts);
  probe::Conn c(port_);
  const std::string get = "GET /api/stats HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    c.send(get);
    std::string raw;
    for (int i = 0; i < 50 && raw.find("}\n") == std::string::npos; ++i)
      ASSERT_TRUE(c.readSome(raw, 100ms)) << "closed";
    EXPECT_EQ(probe::parse(raw).status, 200);
    std::this_thread::sleep_for(600ms); // idle, well past the header timeout
  }
  // Once a request has begun, its header is timed again.
  c.send("GET / HTTP/1.1\r\nHo");
  std::string raw;
  EXPECT_TRUE(c.readToClose(raw, 3s));
  EXPECT_EQ(raw, "");
}

TEST(InspectorPorts, TakenPortFallsBackToTheNextFreeOne) {
  tarn::testing::PortRun run(3);
  ASSERT_EQ(run.held(), 3u);
  const int base = run.base();
  ServerOptions opts;
  // A fallback of 2 means two more ports after the first, so base, base + 1 and base + 2 are
  // tried, just the three that run holds.
  opts.portFallback = 2;
  auto none = Server::New(base, std::nullopt, opts);
  none->Start();
  EXPECT_EQ(none->port(), 0) << "all three taken";

  // Releasing index 2 frees base + 2 alone, so the server has to pass over two taken ports to
  // reach it.
  run.release(2); // the last of the range comes free
  auto last = Server::New(base, std::nullopt, opts);
  last->Start();
  EXPECT_EQ(last->port(), base + 2);
  EXPECT_EQ(request(last->port(), "GET", "/api/stats").status, 200);

  // Without fallback the taken port is simply not served.
  auto strict = Server::New(base, std::nullopt);
  strict->Start();
  EXPECT_EQ(strict->port(), 0);
}

} // namespace
} // namespace tarn::inspector
