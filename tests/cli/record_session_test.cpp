// --record through the stand-in relay and the real binary: a session killed with SIGKILL keeps
// every line written before, and replaying the file (and its HAR) sends the target the same
// bytes again.
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "record/exchanges.h" // the record tests' fixtures
#include "record/record.h"
#include "tarn_fixture.h"

using namespace std::chrono_literals;
using namespace tarn::testing;
using tarn::record::testing::gzip;

namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
// string, which lets callers poll before the recording exists.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts line ends, so a last line still being written is left out until its newline is there.
std::size_t completeLines(const std::string& path) {
  const std::string s = readAll(path);
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

/// What a target saw of a request, without what differs by nature between two sends (the
/// Host names the target's own port).
struct Seen {
  std::string method, target, body;
  Fields headers;
  // The defaulted comparison goes through the headers in order, so both sides must first be
  // brought into the same order by seen().
  bool operator==(const Seen&) const = default;
};

// Lowercases the names and sorts the pairs, so header case and order do not count, while values
// and repeated lines still do. The requests themselves stay in the order received.
std::vector<Seen> seen(const std::vector<RecordedRequest>& requests) {
  std::vector<Seen> out;
  for (const auto& r : requests) {
    Seen s{r.method, r.target, r.body, {}};
    for (const auto& [k, v] : r.headers)
      if (!tarn::equalsIgnoreCase(k, "host"))
        s.headers.emplace_back(tarn::asciiLower(k), v);
    std::sort(s.headers.begin(), s.headers.end());
    out.push_back(std::move(s));
  }
  return out;
}

// The answer depends on nothing but the request, so a replay against a new server with this
// handler can be compared with the recording. Bodies over 1024 bytes are answered with their size
// instead of an echo, which keeps the answers to the large uploads small.
HttpServer::Handler mixedHandler() {
  return [](const RecordedRequest& r) {
    Reply rep;
    if (r.target == "/gz") {
      rep.headers = {{"Content-Encoding", "gzip"}, {"Content-Type", "application/json"}};
      rep.body = gzip("{\"zipped\":true}");
    } else if (r.body.size() > 1024) {
      rep.body = "size:" + std::to_string(r.body.size());
    } else {
      rep.headers = {{"X-Seen", r.method}};
      rep.body = "got:" + r.body;
    }
    return rep;
  };
}

class RecordSession : public TarnSession {
protected:
  // Files go into home_, the same directory the last test lists to prove that nothing was written.
  std::string file(const std::string& name) const { return (home_ / name).string(); }
};

TEST_F(RecordSession, SigkillKeepsEveryLineAndReplaysSendTheSameBytes) {
  target_.setHandler(mixedHandler());
  const std::string rec = file("session.jsonl");
  auto tarn = startInspected({"--record", rec});
  // The banner values are taken from the output collected so far, so this wait has to come before
  // bannerValue.
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->out() << tarn->err();
  EXPECT_EQ(bannerValue(tarn->out(), "Recording"), rec + " (every exchange appended)");
  struct stat st {};
  ASSERT_EQ(::stat(rec.c_str(), &st), 0);
  // Only the owner may read or write the recording, which holds whole request and answer bodies.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string url = bannerValue(tarn->out(), "Path URL");

  // All 256 byte values, among them NUL, the newline and bytes that are not valid UTF-8. A raw
  // newline would split the recorded line in two.
  std::string binary;
  for (int i = 0; i < 256; ++i)
    binary.push_back(static_cast<char>(i));
  const std::string big(4u << 20, 'z');
  struct Sent {
    std::string method, path, body;
    tarn::http::HeaderList headers;
  };
  // The order matters: later checks address these by index, such as got[3] for /gz, and expect "6
  // same" in the comparison.
  const std::vector<Sent> mixed = {
      {"POST", "/json?a=1", "{\"caf\xc3\xa9\":1}", {{"Content-Type", "application/json"}}},
      {"POST", "/form", "a=1&b=%20x", {{"Content-Type", "application/x-www-form-urlencoded"}}},
      {"PUT", "/bin", binary, {{"Content-Type", "application/octet-stream"}}},
      {"POST", "/gz", "ping", {{"Accept-Encoding", "gzip"}}},
      {"POST", "/rep", "r", {{"X-Dup", "one"}, {"X-Dup", "two"}}},
      {"POST", "/big", big, {}},
  };
  // Each request is answered before the next is sent, so the recording and the target's own list
  // line up index by index.
  for (const auto& s : mixed) {
    auto res = sendRequest(s.method, url + s.path, s.body, s.headers, 20s);
    ASSERT_TRUE(res) << s.path << ": " << res.error().text;
  }
  ASSERT_TRUE(eventually([&] { return completeLines(rec) >= mixed.size(); }, 10s));
  // The live inspector's HAR of the same traffic is valid too.
  {
    auto pageHar = sendExpectingAnswer("GET", inspectorBase() + "/api/har");
    const std::string pageFile = file("page.har");
    // The temporary stream is closed at the end of this statement, so the page is fully on disk
    // before the validator opens it.
    std::ofstream(pageFile) << pageHar.body;
    auto valid = runProcess(TARN_NODE, {TARN_HAR_VALIDATOR, pageFile}, {}, 60s);
    EXPECT_EQ(valid.exitStatus, 0) << valid.out << valid.err;
  }

  // More traffic, and the process killed while it flows.
  std::atomic<bool> stop{false};
  // Results are ignored because the tunnel dies in the middle of this loop. The 3 s limit bounds
  // how long a request can hold up the join below.
  std::thread more([&] {
    for (int i = 0; i < 40 && !stop; ++i)
      (void)sendRequest("POST", url + "/more", std::string(256 << 10, 'm'), {}, 3s);
  });
  // Not an ASSERT: returning from here would destroy a thread that is still joinable, which ends
  // the whole test program.
  EXPECT_TRUE(eventually([&] { return completeLines(rec) >= mixed.size() + 2; }, 15s));
  // SIGKILL cannot be caught, so the process gets no chance to flush or close the file; what is
  // found afterwards had already been handed over.
  tarn->signal(SIGKILL);
  auto done = tarn->wait(10s);
  EXPECT_EQ(done.termSignal, SIGKILL);
  stop = true;
  more.join();

  // Every line before the end is whole; at most the one in flight is not.
  const std::string text = readAll(rec);
  std::size_t whole = 0;
  // Visits only text that ends in a newline. A cut-off tail makes find return npos and ends the
  // loop without being decoded.
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto ex = tarn::record::decodeLine(std::string_view(text).substr(at, nl - at));
    ASSERT_TRUE(ex) << "line " << whole + 1 << ": " << ex.error().text;
    ++whole;
  }
  auto loaded = tarn::record::readFile(rec);
  ASSERT_TRUE(loaded) << loaded.error().text;
  // A tail cut by the kill may cost one warning but must not make readFile fail, and it must not
  // be counted as an exchange either.
  EXPECT_LE(loaded->warnings.size(), 1u);
  ASSERT_EQ(loaded->exchanges.size(), whole);
  ASSERT_GE(whole, mixed.size() + 2);
  const auto& got = loaded->exchanges;
  // Taken before any replay. It also holds the /more requests, so only the first mixed.size()
  // entries are compared.
  const auto first = target_.requests();
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    SCOPED_TRACE(mixed[i].path);
    EXPECT_EQ(got[i].requestBody, mixed[i].body);
    EXPECT_EQ(got[i].requestBody, first[i].body) << "the request as relayed";
    EXPECT_EQ(got[i].mode, "tunnel");
    EXPECT_FALSE(got[i].sessionId.empty());
    EXPECT_EQ(got[i].target, target_.url());
  }
  // 256 bytes is below the handler's size limit, so the binary body comes back whole and is
  // checked in both directions.
  EXPECT_EQ(got[2].responseBody, "got:" + binary);
  EXPECT_EQ(got[3].responseBody, gzip("{\"zipped\":true}")) << "the answer as the target gave it";
  EXPECT_EQ(tarn::record::headerValue(got[3].responseHeaders, "content-encoding"), "gzip");
  // Two header lines of the same name were sent; headerValue joins their values in the order
  // recorded.
  EXPECT_EQ(tarn::record::headerValue(*got[4].requestHeaders, "x-dup"), "one, two");
  EXPECT_EQ(got[5].responseBody, "size:" + std::to_string(big.size()));
  EXPECT_EQ(text.find(kSessionKey), std::string::npos) << "the API key never goes in";

  // Replayed without any relay: the target gets what it got the first time.
  HttpServer again(mixedHandler());
  // Selecting by id keeps the /more requests, whose number depends on when the kill landed, out of
  // every replay.
  std::vector<std::string> only;
  for (std::size_t i = 0; i < mixed.size(); ++i)
    only.insert(only.end(), {"--only", got[i].id});
  std::vector<std::string> replayArgs = {"replay", rec, "--target", again.url()};
  replayArgs.insert(replayArgs.end(), only.begin(), only.end());
  auto replayed = runProcess(TARN_BINARY, replayArgs, env(), 60s);
  EXPECT_EQ(replayed.exitStatus, 0) << replayed.err;
  ASSERT_EQ(again.requestCount(), mixed.size()) << replayed.out << replayed.err;
  const std::vector<RecordedRequest> firstSix(first.begin(), first.begin() + mixed.size());
  EXPECT_EQ(seen(again.requests()), seen(firstSix));
  EXPECT_NE(replayed.out.find("  POST   /json"), std::string::npos) << replayed.out;
  EXPECT_NE(replayed.out.find(" -> 200 ("), std::string::npos);
  EXPECT_EQ(std::count(replayed.out.begin(), replayed.out.end(), '\n'),
            static_cast<std::ptrdiff_t>(mixed.size()))
      << "one log line per request";

  // Compared with the recording, the same handler answers the same.
  std::vector<std::string> compareArgs = replayArgs;
  // The comparison goes to the same server as the replay, which is why the request count was
  // checked before it.
  compareArgs.push_back("--compare");
  auto compared = runProcess(TARN_BINARY, compareArgs, env(), 60s);
  EXPECT_EQ(compared.exitStatus, 0) << compared.out << compared.err;
  EXPECT_NE(compared.out.find("\n6 same, 0 different\n"), std::string::npos) << compared.out;

  // The HAR of the recording is valid, and replays the same bytes again.
  const std::string har = file("session.har");
  std::vector<std::string> exportArgs = {"export", rec, "--har", "--output", har};
  auto exported = runProcess(TARN_BINARY, exportArgs, env(), 30s);
  ASSERT_EQ(exported.exitStatus, 0) << exported.err;
  ASSERT_EQ(::stat(har.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto valid = runProcess(TARN_NODE, {TARN_HAR_VALIDATOR, har}, {}, 60s);
  EXPECT_EQ(valid.exitStatus, 0) << valid.out << valid.err;
  HttpServer third(mixedHandler());
  // The ids taken from the recording are used on the HAR as well, so the export has to carry them
  // over; otherwise the filter would match nothing.
  std::vector<std::string> harArgs = {"replay", har, "--target", third.url()};
  harArgs.insert(harArgs.end(), only.begin(), only.end());
  auto fromHar = runProcess(TARN_BINARY, harArgs, env(), 60s);
  EXPECT_EQ(fromHar.exitStatus, 0) << fromHar.err;
  EXPECT_EQ(seen(third.requests()), seen(firstSix));
}

/// Every line up to the last line end decodes; returns how many.
std::size_t wholeLines(const std::string& text) {
  // Uses EXPECT because gtest's ASSERT returns without a value, which a function returning a count
  // cannot do. A broken line is therefore reported and still counted.
  std::size_t whole = 0;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto ex = tarn::record::decodeLine(std::string_view(text).substr(at, nl - at));
    EXPECT_TRUE(ex) << "line " << whole + 1 << ": " << ex.error().text;
    ++whole;
  }
  return whole;
}

// The same through the tarn-relay program, over the default cascade (no gRPC listener, so
// the WebSocket carries it), killed while 4 MiB requests are in flight.
TEST_F(RecordSession, SigkillThroughTheRelayProgramOverTheDefaultCascade) {
  target_.setHandler(mixedHandler());
  // Port 0 lets the system pick free ports, so the real addresses have to be read from the relay's
  // banner.
  Process relay(TARN_RELAY_BINARY,
                {"--api-addr", "127.0.0.1:0", "--ingress-addr", "127.0.0.1:0", "--quiet"},
                env({{"TARN_RELAY_KEYS", kSessionKey}}));
  ASSERT_TRUE(relay.waitForOutput("ingress on http://", 15s, true)) << relay.err();
  std::smatch m;
  // Kept in a named string because the matches in m point into it and are read after the search.
  const std::string banner = relay.err();
  ASSERT_TRUE(std::regex_search(
      banner, m,
      std::regex(R"(API on (http://127\.0\.0\.1:\d+), ingress on (http://127\.0\.0\.1:\d+))")))
      << banner;
  const std::string api = m[1], ingress = m[2];

  const std::string rec = file("program.jsonl");
  Process tarn(TARN_BINARY,
               {"tunnel", "--server", api, "--api-key", kSessionKey, "--port",
                std::to_string(target_.port()), "--inspector-port", "0", "--record", rec},
               env());
  ASSERT_TRUE(tarn.waitForOutput("Press Ctrl+C", 20s)) << tarn.out() << tarn.err();
  EXPECT_NE(tarn.out().find("Connected (websocket)"), std::string::npos) << tarn.out();
  // Only the text up to the first space is the subdomain. Without a space, find gives npos and
  // substr keeps the whole value.
  const std::string sub = bannerValue(tarn.out(), "Subdomain");
  const std::string url = ingress + "/t/" + sub.substr(0, sub.find(' '));

  std::string binary;
  for (int i = 0; i < 256; ++i)
    binary.push_back(static_cast<char>(i));
  ASSERT_TRUE(
      sendRequest("POST", url + "/json", "{\"a\":1}", {{"Content-Type", "application/json"}}, 20s));
  ASSERT_TRUE(sendRequest("PUT", url + "/bin", binary, {}, 20s));
  ASSERT_TRUE(sendRequest("POST", url + "/gz", "x", {{"Accept-Encoding", "gzip"}}, 20s));
  // Waiting for all three lines before the large uploads start fixes got[0] to got[2]; everything
  // recorded after them must be a 4 MiB request.
  ASSERT_TRUE(eventually([&] { return completeLines(rec) >= 3; }, 10s));

  std::atomic<bool> stop{false};
  std::thread big([&] {
    for (int i = 0; i < 20 && !stop; ++i)
      (void)sendRequest("POST", url + "/big", std::string(4u << 20, 'b'), {}, 5s);
  });
  // Five lines are the three small requests plus two large ones, so the kill comes after at least
  // two large exchanges were written whole.
  EXPECT_TRUE(eventually([&] { return completeLines(rec) >= 5; }, 20s));
  tarn.signal(SIGKILL);
  EXPECT_EQ(tarn.wait(10s).termSignal, SIGKILL);
  stop = true;
  big.join();

  const std::string text = readAll(rec);
  const std::size_t whole = wholeLines(text);
  auto loaded = tarn::record::readFile(rec);
  ASSERT_TRUE(loaded) << loaded.error().text;
  ASSERT_EQ(loaded->exchanges.size(), whole);
  ASSERT_GE(whole, 5u);
  const auto& got = loaded->exchanges;
  EXPECT_EQ(got[0].requestBody, "{\"a\":1}");
  EXPECT_EQ(got[1].requestBody, binary);
  EXPECT_EQ(got[2].responseBody, gzip("{\"zipped\":true}"));
  // The number of large exchanges varies with timing, so every one that was kept is checked for
  // its full 4194304 bytes and the matching answer.
  for (std::size_t i = 3; i < whole; ++i) {
    EXPECT_EQ(got[i].requestBody.size(), 4u << 20) << i;
    EXPECT_EQ(got[i].responseBody, "size:" + std::to_string(4u << 20)) << i;
  }
}

TEST_F(RecordSession, WithoutTheFlagNothingIsWrittenAndABadFileStopsBeforeConnecting) {
  auto tarn = start("listen", {"src_1", "--target", target_.url(), "--api-key", kSessionKey,
                               "--inspector-port", "0"});
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->err();
  EXPECT_EQ(tarn->out().find("Recording"), std::string::npos);
  auto res = sendExpectingAnswer("POST", relay_->ingressUrl() + "/s/src_1/evt", "x");
  EXPECT_EQ(res.status, 200);
  // Here the process ends in an orderly way, so anything it would write on exit is already there
  // when the directory is listed.
  tarn->signal(SIGINT);
  EXPECT_EQ(tarn->wait(10s).exitStatus, 0);
  for (const auto& entry : std::filesystem::directory_iterator(home_))
    ADD_FAILURE() << "written without --record: " << entry.path();

  // The parent directory does not exist, so opening the recording fails. The missing "Connected"
  // below shows that this happens before any session starts.
  const std::string bad = file("no/such/dir.jsonl");
  auto failed = start("listen", {"src_1", "--api-key", kSessionKey, "--record", bad});
  auto r = failed->wait(10s);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Error: cannot record to " + bad + ": No such file or directory\n");
  EXPECT_EQ(r.out.find("Connected"), std::string::npos);
}

} // namespace
