// The session's inspector end to end: the port it really serves, replays through the real
// forwarder, and answers cut at the forwarder's limit.

#include <csignal>
#include <cstdio>
#include <ctime>
#include <regex>

#include <boost/json.hpp>

#include "base/base.h"
#include "tarn_fixture.h"

using namespace std::chrono_literals;
using namespace tarn::testing;

namespace {

// Each byte value from 0x00 to 0xFF once, in rising order, so a body made of it holds NUL, CR, LF
// and bytes that are not valid UTF-8. Its length is what the replay test expects in "seen 256" and
// "256 raw bytes".
std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i)
    s.push_back(static_cast<char>(i));
  return s;
}

std::string inspectorUrl(const std::string& out) {
  const std::string line = bannerValue(out, "Inspector");
  return line.substr(0, line.find(' '));
}

// Takes a fresh snapshot on each call. It returns the array by value because the parsed document
// is a temporary that dies with the return statement. A missing field or a wrong type throws, so
// it cannot pass for an empty list.
boost::json::array events(const std::string& inspector) {
  auto snap = sendExpectingAnswer("GET", inspector + "/api/requests");
  return boost::json::parse(snap.body).as_object().at("events").as_array();
}

TEST_F(TarnSession, SecondSessionGetsAnInspectorPortOfItsOwn) {
  // Eleven ports are the one asked for and the ten after it, which is the range the second
  // session's port is checked against.
  PortRun run(11);
  ASSERT_EQ(run.held(), 11u);
  const int port = run.base();
  run.release(); // the whole range free again

  auto first =
      start("tunnel", {"--api-key", kSessionKey, "--inspector-port", std::to_string(port)});
  // This wait orders the two starts: the first session has its port before the second one looks
  // for its own.
  ASSERT_TRUE(first->waitForOutput("Press Ctrl+C", 15s)) << first->err();
  auto second =
      start("tunnel", {"--api-key", kSessionKey, "--inspector-port", std::to_string(port)});
  ASSERT_TRUE(second->waitForOutput("Press Ctrl+C", 15s)) << second->err();

  EXPECT_EQ(bannerValue(first->out(), "Inspector"),
            "http://localhost:" + std::to_string(port) + " (RAM-only, purged on exit)");
  const std::string url2 = inspectorUrl(second->out());
  std::smatch m;
  const std::regex shape(R"(http://localhost:(\d+))");
  // The match has to cover the whole URL, so nothing may follow the digits. The results in m point
  // into url2, which is why that is a named string and not a temporary.
  ASSERT_TRUE(std::regex_match(url2, m, shape)) << second->out();
  const int port2 = std::stoi(m[1]);
  EXPECT_GT(port2, port);
  EXPECT_LE(port2, port + 10);

  // Each banner's URL shows its own session.
  for (auto* p : {first.get(), second.get()}) {
    const std::string url = "http://127.0.0.1:" + inspectorUrl(p->out()).substr(17);
    auto snap = sendExpectingAnswer("GET", url + "/api/requests");
    auto meta = boost::json::parse(snap.body).as_object().at("meta").as_object();
    EXPECT_EQ(meta.at("sessionId").as_string(), bannerValue(p->out(), "Session ID"));
  }
  for (auto* p : {first.get(), second.get()}) {
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(10s).exitStatus, 0);
  }
}

// The run is not released here, so the asked port and the ten after it stay taken while tarn
// starts. The tunnel must come up all the same, since a missing inspector is reported and is not
// fatal.
TEST_F(TarnSession, NoFreeInspectorPortIsSaidInTheBanner) {
  PortRun run(11);
  ASSERT_EQ(run.held(), 11u);
  auto tarn =
      start("tunnel", {"--api-key", kSessionKey, "--inspector-port", std::to_string(run.base())});
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->err();
  // The newlines at both ends pin this as a complete banner line. With a base of 5000 it reads
  // "(ports 5000-5010 in use)".
  EXPECT_NE(tarn->out().find("\n  Inspector    : unavailable (ports " + std::to_string(run.base()) +
                             "-" + std::to_string(run.base() + 10) + " in use)\n"),
            std::string::npos)
      << tarn->out();
  EXPECT_EQ(tarn->out().find("http://localhost:"), std::string::npos);
  tarn->signal(SIGINT);
  EXPECT_EQ(tarn->wait(10s).exitStatus, 0);
}

/// An RFC 3339 UTC time as the inspector writes it ("2024-05-01T09:30:12.5Z").
std::chrono::system_clock::time_point parseUtc(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  // %n stores how many characters were read so far and does not count as a converted field, hence
  // 6 and not 7. For "2024-05-01T09:30:12.5Z" consumed becomes 19.
  EXPECT_EQ(std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon,
                        &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed),
            6)
      << text;
  // struct tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm takes the fields as UTC; mktime would shift the result by the machine's time zone.
  auto t = std::chrono::system_clock::from_time_t(::timegm(&tm));
  std::string frac = text.substr(static_cast<std::size_t>(consumed));
  EXPECT_TRUE(frac.ends_with('Z')) << text;
  if (frac.starts_with('.')) {
    // Drops the dot and the Z, then pads to nine digits so that the number counts nanoseconds:
    // ".5Z" gives "5", then "500000000", which is half a second. Unpadded it would count as 5 ns.
    frac = frac.substr(1, frac.size() - 2);
    frac.resize(9, '0');
    t += std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(std::stoll(frac)));
  }
  return t;
}

TEST_F(TarnSession, EventsSayWhenTheRequestArrivedAsWellAsWhenItWasAnswered) {
  constexpr auto kDelay = 400ms;
  // The target holds back its headers, which forces a known gap between a request's arrival and
  // its answer.
  target_.setHandler([&](const RecordedRequest&) {
    Reply rep;
    rep.delayBeforeHeaders = kDelay;
    rep.body = "late";
    return rep;
  });
  auto tarn = startInspected();
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->err();
  // Whole seconds back: the stamps and this clock may be read a tick apart.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto res = sendExpectingAnswer("POST", bannerValue(tarn->out(), "Path URL") + "/slow", "x");
  ASSERT_EQ(res.status, 200);
  auto list = events(inspectorBase());
  ASSERT_EQ(list.size(), 1u);
  const auto& ev = list[0].as_object();
  ASSERT_TRUE(ev.contains("receivedAt")) << boost::json::serialize(ev);
  const auto received = parseUtc(std::string(ev.at("receivedAt").as_string()));
  const auto answered = parseUtc(std::string(ev.at("timestamp").as_string()));
  EXPECT_GE(received, before);
  // At least 380 ms must lie between the two stamps. A receivedAt taken when the answer came would
  // give a gap near zero and fail here.
  EXPECT_GE(answered - received, kDelay - 20ms); // a timer's result less a clock tick
  EXPECT_LE(received, answered);
  tarn->signal(SIGINT);
  EXPECT_EQ(tarn->wait(10s).exitStatus, 0);
}

// Sends one request through the tunnel, has the inspector replay it, and compares the two requests
// as the target recorded them.
TEST_F(TarnSession, ReplaySendsIdenticalBytesToTheTargetAndIsLogged) {
  target_.setHandler([](const RecordedRequest& r) {
    Reply rep;
    rep.status = 200;
    // The answer depends on the body's size, so "seen 256" shows that the whole body reached the
    // target.
    rep.body = "seen " + std::to_string(r.body.size());
    return rep;
  });
  auto tarn = startInspected();
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->err();
  const std::string inspector = inspectorBase();

  const std::string body = allBytes();
  auto res =
      sendExpectingAnswer("POST", bannerValue(tarn->out(), "Path URL") + "/hooks/x?k=v", body);
  ASSERT_EQ(res.status, 200);
  auto list = events(inspector);
  ASSERT_EQ(list.size(), 1u);
  const std::string id(list[0].at("id").as_string());

  // The JSON content type matters: the same call sent as text/plain is answered with 415 further
  // down.
  auto replayed = tarn::testing::sendRequest("POST", inspector + "/api/requests/" + id + "/replay",
                                             "{}", {{"Content-Type", "application/json"}});
  ASSERT_TRUE(replayed.ok()) << replayed.error().text;
  ASSERT_EQ(replayed->status, 200) << replayed->body;
  auto ev = boost::json::parse(replayed->body).as_object();
  EXPECT_EQ(ev.at("replayOf").as_string(), id);
  EXPECT_TRUE(ev.contains("receivedAt")) << replayed->body;
  EXPECT_EQ(ev.at("responseStatus").as_int64(), 200);

  // Both requests must have been recorded before seen[1] is read below.
  ASSERT_TRUE(target_.waitForRequests(2, 5s));
  auto seen = target_.requests();
  EXPECT_EQ(seen[1].method, seen[0].method);
  EXPECT_EQ(seen[1].target, "/hooks/x?k=v");
  EXPECT_EQ(seen[1].body, body);
  EXPECT_EQ(seen[1].body, seen[0].body);

  // Asks by the new event's id, so this is the answer stored for the replay and not the one stored
  // for the first request.
  auto answer =
      sendExpectingAnswer("GET", inspector + "/api/requests/" +
                                     std::string(ev.at("id").as_string()) + "/response-body");
  EXPECT_EQ(answer.body, "seen 256");

  ASSERT_TRUE(tarn->waitForOutput("(replay)", 5s)) << tarn->out();
  // The path column is 32 wide: "/hooks/x" has 8 characters and 24 spaces follow. The query is not
  // part of the logged path.
  std::regex line(
      R"(\n  \d\d:\d\d:\d\d  POST   /hooks/x {24} -> 200 \(replay\) \(\d+ms, 256 raw bytes\)\n)");
  EXPECT_TRUE(std::regex_search(tarn->out(), line)) << tarn->out();

  // A cross-site page cannot trigger one.
  auto forged = tarn::testing::sendRequest("POST", inspector + "/api/requests/" + id + "/replay",
                                           "{}", {{"Content-Type", "text/plain"}});
  ASSERT_TRUE(forged.ok());
  EXPECT_EQ(forged->status, 415);
  // Still two, so the refused replay never reached the target.
  EXPECT_EQ(target_.requests().size(), 2u);

  tarn->signal(SIGINT);
  EXPECT_EQ(tarn->wait(10s).exitStatus, 0);
}

TEST_F(TarnSession, AnswerCutAtTheLimitIsFlaggedAndLogged) {
  target_.setHandler([](const RecordedRequest&) {
    Reply rep;
    rep.status = 200;
    // 4,195,304 bytes, a thousand more than 4 MiB, so that the answer is long enough to be cut.
    rep.body.assign(4 * 1024 * 1024 + 1000, 'z');
    return rep;
  });
  auto tarn = startInspected();
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->err();
  const std::string inspector = inspectorBase();
  (void)tarn::testing::sendRequest("GET", bannerValue(tarn->out(), "Path URL") + "/big", "", {},
                                   20s);
  ASSERT_TRUE(tarn->waitForOutput(", truncated\n", 10s)) << tarn->out();
  // "0 raw bytes" counts the request's body, which is empty for this GET, and not the size of the
  // cut answer.
  std::regex line(
      R"(\n  \d\d:\d\d:\d\d  GET    /big {28} -> 200 \(\d+ms, 0 raw bytes\), truncated\n)");
  EXPECT_TRUE(std::regex_search(tarn->out(), line)) << tarn->out();
  auto list = events(inspector);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].at("responseTruncated").as_bool());
  tarn->signal(SIGINT);
  EXPECT_EQ(tarn->wait(10s).exitStatus, 0);
}

TEST_F(TarnSession, InspectorByteBudgetFlag) {
  auto tarn = startInspected({"--inspector-max-bytes", "1000"});
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->err();
  const std::string inspector = inspectorBase();
  auto stats = boost::json::parse(sendExpectingAnswer("GET", inspector + "/api/stats").body);
  EXPECT_EQ(stats.at("maxBytes").as_int64(), 1000);
  tarn->signal(SIGINT);
  EXPECT_EQ(tarn->wait(10s).exitStatus, 0);

  // Zero is refused at startup, so the test waits for the process to end and not for a banner.
  auto bad = start("tunnel", {"--api-key", kSessionKey, "--inspector-max-bytes", "0"});
  auto r = bad->wait(10s);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Error: --inspector-max-bytes must be greater than 0.\n");
}

} // namespace
