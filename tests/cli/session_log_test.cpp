// The json and coloured forms of a session's output, and the hints after failures.
#include "cli/hints.h"
#include "cli/session_format.h"
#include "cli/session_log.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

using namespace tarn::cli;
using Clock = std::chrono::system_clock;

// from_time_t takes whole seconds, so the 250 ms are added separately. SessionObject expects this
// instant as "2025-12-29T12:00:00.25Z", so the fraction is printed without trailing zeros.
const Clock::time_point kNoon = Clock::from_time_t(1767009600) + std::chrono::milliseconds(250);

// Requires the only newline to be the last byte, so a consumer can split the stream on newlines
// and get one object per line. The newline may stay for the parse, since trailing whitespace is
// valid JSON. Text that is not JSON, or not an object, throws and fails the test.
boost::json::object parseLine(const std::string& line) {
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
  return boost::json::parse(line).as_object();
}

// Comparing two boost::json objects ignores key order, but iterating one follows the order of the
// parsed text. Tests that fix the order of the output therefore compare this list.
std::vector<std::string> keysOf(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o)
    keys.emplace_back(kv.key());
  return keys;
}

TEST(LogFormat, Words) {
  EXPECT_EQ(parseLogFormat("text"), LogFormat::Text);
  EXPECT_EQ(parseLogFormat("json"), LogFormat::Json);
  // Matching is exact: other letter case, a trailing space and the empty word all give nullopt
  // instead of a default format.
  for (const char* bad : {"", "JSON", "json ", "yaml"})
    EXPECT_EQ(parseLogFormat(bad), std::nullopt) << bad;
}

TEST(LogFormat, ColourOnlyForTextOnATerminal) {
  struct Case {
    const char* name;
    LogFormat format;
    bool tty;
    // Null stands for an unset variable. Null and "" both leave colour on, while "1" turns it off.
    const char* noColor;
    // A missing TERM does not prevent colour; of the values tried here only "dumb" does.
    const char* term;
    bool want;
  } cases[] = {
      {"terminal", LogFormat::Text, true, nullptr, "xterm", true},
      {"no TERM at all", LogFormat::Text, true, nullptr, nullptr, true},
      {"pipe", LogFormat::Text, false, nullptr, "xterm", false},
      {"json", LogFormat::Json, true, nullptr, "xterm", false},
      {"NO_COLOR set", LogFormat::Text, true, "1", "xterm", false},
      {"NO_COLOR empty counts as unset", LogFormat::Text, true, "", "xterm", true},
      {"dumb terminal", LogFormat::Text, true, nullptr, "dumb", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(colourWanted(c.format, c.tty, c.noColor, c.term), c.want) << c.name;
}

TEST(LogFormat, StatusColourByClass) {
  // The colour follows the hundreds digit: 2xx green, 3xx cyan, 4xx yellow, 5xx red. 299 shows
  // that the class decides and not a list of known codes.
  EXPECT_EQ(colourStatus(200), "\x1b[32m200\x1b[0m");
  EXPECT_EQ(colourStatus(299), "\x1b[32m299\x1b[0m");
  EXPECT_EQ(colourStatus(304), "\x1b[36m304\x1b[0m");
  EXPECT_EQ(colourStatus(404), "\x1b[33m404\x1b[0m");
  EXPECT_EQ(colourStatus(502), "\x1b[31m502\x1b[0m");
  // Codes outside those four classes come back as bare digits, without even a reset sequence.
  EXPECT_EQ(colourStatus(101), "101");
  EXPECT_EQ(colourStatus(0), "0");

  tarn::IncomingRequest req;
  req.Method = "POST";
  req.Path = "/a";
  req.RawBody = "abc";
  tarn::ForwardResult res;
  res.StatusCode = 404;
  res.LatencyMs = 7;
  // This call leaves kind and colour at their defaults, so the same request gives the uncoloured
  // line to compare with.
  const std::string plain = requestLogLine(req, res, kNoon);
  const std::string coloured = requestLogLine(req, res, kNoon, LogKind::Relayed, true);
  // Only the status changes; the rest of the line keeps its bytes.
  std::string expect = plain;
  // The search includes the arrow so that digits elsewhere in the line cannot match. Adding 3
  // skips "-> ", and the three digits are then replaced by their coloured form.
  expect.replace(expect.find("-> 404") + 3, 3, "\x1b[33m404\x1b[0m");
  EXPECT_EQ(coloured, expect);
}

TEST(LogFormat, SessionObject) {
  tarn::transport::SessionInfo info{
      "sess_1", "dev", "http://dev.localhost", "http://h/t/dev", true, "grpc", "tunnel", ""};
  auto o = parseLine(sessionEventJson(info, "http://127.0.0.1:3000", 2019, kNoon));
  EXPECT_EQ(keysOf(o),
            (std::vector<std::string>{"type", "time", "version", "sessionId", "mode", "subdomain",
                                      "static", "sourceId", "publicUrl", "pathUrl", "transport",
                                      "target", "insecure", "inspectorUrl"}));
  // On a non-const object, [] inserts null for a missing key. The comparison still fails then,
  // because null equals none of the expected values.
  EXPECT_EQ(o["type"], "session");
  EXPECT_EQ(o["time"], "2025-12-29T12:00:00.25Z");
  EXPECT_EQ(o["sessionId"], "sess_1");
  EXPECT_EQ(o["static"], true);
  EXPECT_EQ(o["transport"], "grpc");
  EXPECT_EQ(o["target"], "http://127.0.0.1:3000");
  EXPECT_EQ(o["inspectorUrl"], "http://localhost:2019");
  EXPECT_EQ(o["insecure"], false);
  // Port 0 means no inspector: the key stays, with an empty string and not null. The last argument
  // sets "insecure", which the call above left false.
  auto off = parseLine(sessionEventJson(info, "t", 0, kNoon, true));
  EXPECT_EQ(off["inspectorUrl"], "");
  EXPECT_EQ(off["insecure"], true);
}

TEST(LogFormat, RequestObject) {
  tarn::IncomingRequest req;
  req.RequestID = "req_1";
  req.Method = "POST";
  req.Path = "/h\xff<x>";
  req.QueryString = "a=1&b=\"2\"";
  // The explicit length keeps the leading zero byte, where the plain literal would end at once.
  // requestBytes must then be 3.
  req.RawBody = std::string("\0\1\2", 3);
  tarn::ForwardResult ok;
  ok.StatusCode = 201;
  ok.LatencyMs = 12;
  const std::string line = requestEventJson(req, ok, kNoon);
  EXPECT_NE(line.find("\\u003cx\\u003e"), std::string::npos) << line;
  auto o = parseLine(line);
  // There is no "error" key here: it appears with a failed result, as f shows below.
  EXPECT_EQ(keysOf(o),
            (std::vector<std::string>{"type", "time", "id", "method", "path", "query", "status",
                                      "latencyMs", "requestBytes", "replay", "truncated"}));
  EXPECT_EQ(o["path"], "/h\xef\xbf\xbd<x>"); // invalid UTF-8 repaired, not dropped
  EXPECT_EQ(o["query"], "a=1&b=\"2\"");
  EXPECT_EQ(o["status"], 201);
  EXPECT_EQ(o["latencyMs"], 12);
  EXPECT_EQ(o["requestBytes"], 3);

  tarn::ForwardResult failed;
  failed.StatusCode = 502;
  failed.Error = "Couldn't connect to server";
  failed.Truncated = true;
  auto f = parseLine(requestEventJson(req, failed, kNoon, LogKind::Replay));
  EXPECT_EQ(f["error"], "Couldn't connect to server");
  EXPECT_EQ(f["replay"], true);
  EXPECT_EQ(f["truncated"], true);
  EXPECT_EQ(o["replay"], false);
  EXPECT_EQ(o["truncated"], false);
  // contains() is used because [] would insert the key it is asked about.
  EXPECT_FALSE(o.contains("signature"));

  // The empty fourth value has no counterpart in the JSON expected below. Object equality also
  // compares the number of keys, so writing it out as an extra key would fail the test.
  tarn::SignatureCheck check{"stripe", "invalid", "timestamp outside tolerance",
                             "",       412,       "Stripe-Signature: ..."};
  req.Signature = std::make_shared<const tarn::SignatureCheck>(check);
  auto s = parseLine(requestEventJson(req, ok, kNoon));
  EXPECT_EQ(keysOf(s).back(), "signature");
  EXPECT_EQ(s["signature"],
            boost::json::parse(R"({"scheme":"stripe","outcome":"invalid",)"
                               R"("problem":"timestamp outside tolerance",)"
                               R"("ageSeconds":412,"checked":"Stripe-Signature: ..."})"));

  // A routed request names its route last; without routes the object is as above.
  failed.Route = "stripe";
  auto routed = parseLine(requestEventJson(req, failed, kNoon));
  // req still carries its signature and failed its error, so the route has to come after whichever
  // of them is written.
  EXPECT_EQ(keysOf(routed).back(), "route");
  EXPECT_EQ(routed["route"], "stripe");
}

TEST(LogFormat, EndObjects) {
  // The newline inside the reason must be escaped, or parseLine would find a second line. After
  // parsing it is a real newline again.
  auto d = parseLine(disconnectedEventJson("session ended\nby relay", kNoon));
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"type", "time", "reason"}));
  EXPECT_EQ(d["reason"], "session ended\nby relay");
  auto c = parseLine(closedEventJson(kNoon));
  EXPECT_EQ(keysOf(c), (std::vector<std::string>{"type", "time"}));
  EXPECT_EQ(c["type"], "closed");
}

TEST(Hints, RelayFailures) {
  const std::string reach =
      "hint: check --server (http://r) and that the relay is reachable from this machine\n";
  const std::string login = "hint: run `tarn login` to save a valid API key for this server\n";
  const std::string env = "hint: the API key comes from TARN_API_KEY, which overrides any saved "
                          "key; correct or unset it, or run `tarn login`\n";
  struct Case {
    const char* error;
    // A key from the environment takes precedence: a refused key then gets the env hint even where
    // suggestLogin is false.
    bool keyFromEnv;
    // When false, a refused key that did not come from the environment gets no hint at all.
    bool suggestLogin;
    std::string hint;
  } cases[] = {
      {"all tunnel transports failed:\n  - poll: Couldn't connect to server", false, true, reach},
      {"GET http://x/: Couldn't resolve host name: Could not resolve host: x", false, true, reach},
      {"ws: Host not found (authoritative)", false, true, reach},
      {"dial tcp x:80: lookup x: Name or service not known", false, true, reach},
      {"ws: Connection refused", false, true, reach},
      {"HTTP poll register failed (HTTP 401): {}", false, true, login},
      {"invalid or revoked api key", true, true, env},
      {"invalid or unauthorized API key (HTTP 401)", false, false, ""},
      {"invalid or unauthorized API key (HTTP 401)", true, false, env},
      // Refused key and failed transports together: the key is the cause to fix.
      {"all failed:\n  - grpc: connection refused\n  - ws: declined (status 401)", false, true,
       login},
      {"server returned HTTP 500: oops", false, true, ""},
      {"subdomain reserved by another workspace", false, true, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relayFailureHint(c.error, "http://r", {c.keyFromEnv}, c.suggestLogin), c.hint)
        << c.error;
}

TEST(Hints, LocalTarget) {
  EXPECT_EQ(localTargetHint("Couldn't connect to server: Failed to connect to 127.0.0.1 port 3000",
                            "http://127.0.0.1:3000"),
            "hint: is your server listening on 127.0.0.1:3000?\n");
  // Only a failed connection asks whether the server is listening; a timeout or an empty error
  // gives no hint.
  EXPECT_EQ(localTargetHint("Operation timed out", "http://127.0.0.1:3000"), "");
  EXPECT_EQ(localTargetHint("", "http://127.0.0.1:3000"), "");
  // Out of descriptors the target was never tried: the limit is named, not the target.
  const std::string shortage = "too many open files: no descriptor left for a connection";
  EXPECT_EQ(localTargetHint(shortage, "http://127.0.0.1:3000"), "");
  // The limit is read at run time because it differs between machines and shells.
  EXPECT_EQ(descriptorHint(shortage), "hint: tarn ran out of file descriptors (limit " +
                                          std::to_string(tarn::openFileLimit()) +
                                          "); raise it with `ulimit -n` before starting tarn\n");
  EXPECT_EQ(descriptorHint("Couldn't connect to server"), "");
  struct Case {
    const char* url;
    const char* hostPort;
  } cases[] = {
      {"http://localhost:4000/hooks", "localhost:4000"},
      {"http://localhost/hooks", "localhost:80"},
      {"https://app.test?x=1", "app.test:443"},
      {"HTTPS://app.test", "app.test:443"},
      {"http://[::1]:8080/x", "[::1]:8080"},
      {"http://[::1]/x", "[::1]:80"},
      {"http://user:pw@h:81/", "h:81"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(targetHostPort(c.url), c.hostPort) << c.url;
}

} // namespace

TEST(LogFormat, SessionNameOnEachLineOfSeveralSessions) {
  using tarn::cli::withSessionName;
  const std::string text = "  09:30:12  POST   /hooks -> 200 (1ms, 0 raw bytes)\n";
  // The name goes after the time, padded to the width of 4: "ci" gets two spaces of padding and
  // then the two that separate columns.
  EXPECT_EQ(withSessionName(text, false, "ci", 4),
            "  09:30:12  ci    POST   /hooks -> 200 (1ms, 0 raw bytes)\n");
  // Offset 12 skips two spaces, the eight characters of the time and two more spaces. The nine
  // characters read are the escaped name and one space, as width 0 adds no padding.
  EXPECT_EQ(withSessionName(text, false, "m\x1b[2J", 0).substr(12, 9), "m\\x1b[2J "); // escaped
  // In JSON the name becomes a "session" key added at the end, and the line must still be a single
  // valid object.
  auto o = parseLine(withSessionName("{\"type\":\"request\",\"id\":\"r\"}\n", true, "shop", 4));
  EXPECT_EQ(keysOf(o), (std::vector<std::string>{"type", "id", "session"}));
  EXPECT_EQ(o["session"], "shop");
}

TEST(LogFormat, StatusLinesOfSeveralSessionsSayWhose) {
  using tarn::cli::namedTarnLines;
  // A leading newline stays in front of the tag, and the name goes between the tag and the
  // message.
  EXPECT_EQ(namedTarnLines("shop", "\n[tarn] Tunnel closed.\n"), "\n[tarn] shop: Tunnel closed.\n");
  // Only a tag at the start of a line gets the name; the one inside the second message is left as
  // it is.
  EXPECT_EQ(namedTarnLines("ci", "[tarn] a\n[tarn] b, not [tarn] c\n"),
            "[tarn] ci: a\n[tarn] ci: b, not [tarn] c\n");
  EXPECT_EQ(namedTarnLines("", "[tarn] alone\n"), "[tarn] alone\n");
}
