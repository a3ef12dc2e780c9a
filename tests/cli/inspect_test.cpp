// tarn inspect FILE: the inspector on a recording, no relay: the file's requests on the page,
// a replay to --target, and a HAR download that validates and replays the same bytes.
#include <csignal>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "record/record.h"
#include "support/http_server.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/tunnel_helpers.h"

using namespace std::chrono_literals;
using namespace tarn::testing;

namespace {

// Gives each test a directory named after the process id and the test, so test programs running
// side by side do not delete each other's files.
class Inspect : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarn-inspect-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(Inspect, ShowsTheFileReplaysToTheTargetAndDownloadsAValidHar) {
  // Holds every byte value once, including NUL, newline, quotes and bytes that are not valid
  // UTF-8. Any step that handled the body as text would change it.
  std::string binary;
  for (int i = 0; i < 256; ++i)
    binary.push_back(static_cast<char>(i));
  const std::string rec = file("rec.jsonl");
  {
    // The enclosing block closes the stream, and so flushes it, before tarn opens the file.
    std::ofstream out(rec);
    int n = 0;
    for (const std::string& body : {std::string("{\"a\":1}"), binary}) {
      tarn::record::Exchange ex;
      ex.id = "ev" + std::to_string(++n);
      // The counter is the last digit of the seconds: ev1 gets 09:30:11 and ev2 gets 09:30:12.
      // This allows at most nine exchanges.
      ex.time = "2026-12-22T09:30:1" + std::to_string(n) + "Z";
      ex.method = "POST";
      ex.path = "/hooks/" + std::to_string(n);
      ex.query = "x=1";
      ex.requestHeaders = tarn::record::HeaderLines{{"content-type", "application/octet-stream"}};
      ex.requestBody = body;
      ex.status = 202;
      ex.responseBody = "ok";
      // Nothing is written between the two exchanges, so the encoded text has to bring its own
      // line end.
      out << tarn::record::encodeLine(ex);
    }
  }
  HttpServer target;
  // Picked here and not left to tarn, so the test knows the address for the banner check and for
  // its own requests.
  const int port = restartablePort();
  Process tarn(TARN_BINARY, {"inspect", rec, "--target", target.url(), "--inspector-port",
                             std::to_string(port)});
  ASSERT_TRUE(tarn.waitForOutput("Press Ctrl+C", 15s)) << tarn.out() << tarn.err();
  EXPECT_EQ(bannerValue(tarn.out(), "Inspector"), "http://localhost:" + std::to_string(port));
  EXPECT_EQ(bannerValue(tarn.out(), "Replay to"), "-> " + target.url());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto snap = sendExpectingAnswer("GET", base + "/api/requests");
  auto doc = boost::json::parse(snap.body).as_object();
  auto events = doc["events"].as_array();
  ASSERT_EQ(events.size(), 2u) << snap.body;
  EXPECT_EQ(events[0].as_object()["id"].as_string(), "ev2") << "newest first, as live";
  EXPECT_EQ(events[1].as_object()["timestamp"].as_string(), "2026-12-22T09:30:11Z");
  EXPECT_EQ(doc["meta"].as_object()["transport"].as_string(), "file");
  // The body is fetched from its own address as raw bytes, so it can be compared directly without
  // decoding JSON.
  auto body = sendExpectingAnswer("GET", base + "/api/requests/ev2/request-body");
  EXPECT_EQ(body.body, binary);
  EXPECT_EQ(target.requestCount(), 0u) << "nothing is sent until asked";

  auto replayed = sendExpectingAnswer("POST", base + "/api/requests/ev2/replay");
  EXPECT_EQ(replayed.status, 200) << replayed.body;
  ASSERT_TRUE(target.waitForRequests(1, 10s));
  // The recording keeps path and query apart; the replay has to join them with a question mark.
  EXPECT_EQ(target.requests()[0].target, "/hooks/2?x=1");
  EXPECT_EQ(target.requests()[0].body, binary);

  // The page's HAR: valid, and replaying it sends the same bytes.
  auto har = sendExpectingAnswer("GET", base + "/api/har");
  const std::string harFile = file("page.har");
  // The temporary stream is destroyed at the end of this statement, so the file is complete before
  // the validator reads it.
  std::ofstream(harFile) << har.body;
  auto valid = runProcess(TARN_NODE, {TARN_HAR_VALIDATOR, harFile}, {}, 60s);
  EXPECT_EQ(valid.exitStatus, 0) << valid.out << valid.err;
  // A second server, so the replay that target has already received does not disturb the count and
  // the indexes below.
  HttpServer again;
  // Selecting by ev1 and ev2 works only if the HAR has kept the ids. The requests arrive in
  // recorded order, ev1 first, although the page lists ev2 first.
  auto fromHar = runProcess(
      TARN_BINARY, {"replay", harFile, "--target", again.url(), "--only", "ev1", "--only", "ev2"},
      {}, 60s);
  EXPECT_EQ(fromHar.exitStatus, 0) << fromHar.err;
  ASSERT_EQ(again.requestCount(), 2u) << fromHar.out;
  EXPECT_EQ(again.requests()[0].body, "{\"a\":1}");
  EXPECT_EQ(again.requests()[1].body, binary);
  EXPECT_EQ(again.requests()[1].target, "/hooks/2?x=1");

  // The interrupt must lead to a normal exit with status 0, not to death by the signal.
  tarn.signal(SIGINT);
  auto done = tarn.wait(10s);
  EXPECT_EQ(done.exitStatus, 0) << done.err;
}

// The file is well-formed JSON, so it has to be refused for its content. The status is 1, unlike
// the 2 used for flag errors, and the message names the file.
TEST_F(Inspect, AFileThatIsNeitherKindIsAnError) {
  const std::string bad = file("bad.json");
  std::ofstream(bad) << "{\"not\":\"a recording\"}";
  auto r = runProcess(TARN_BINARY, {"inspect", bad}, {}, 30s);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err,
            "Error: " + bad + ": neither a recording (one exchange per line) nor a HAR document\n");
}

} // namespace
