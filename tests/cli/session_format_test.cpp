#include "cli/session_format.h"

#include <gtest/gtest.h>

using tarn::cli::bannerText;
using tarn::cli::padRight;
using tarn::cli::requestLogLine;

namespace {

// Two spaces, 58 box-drawing characters and a newline. Each of those characters takes three bytes
// in UTF-8, so the line is 2 + 174 + 1 = 177 bytes long. A loop is needed because the string
// constructor can repeat only a single char.
const std::string kRule = "  " + [] {
  std::string s;
  for (int i = 0; i < 58; ++i)
    s += "\u2500";
  return s;
}() + "\n";

TEST(Banner, RoutesReplaceTheForwardingTarget) {
  tarn::transport::SessionInfo listen{"sess_2", "", "", "", false, "grpc", "listen", "src_9"};
  const std::string b = bannerText(listen, "http://localhost:3000", 0, false, -1, "", "", "",
                                   {"/stripe/ -> http://localhost:3000", "/health -> answer 204"});
  EXPECT_NE(b.find("  Forwarding   : by route, the first that matches (raw bytes preserved)\n"
                   "  Routes       : /stripe/ -> http://localhost:3000\n"
                   "                 /health -> answer 204\n"
                   "                 anything else -> 502 (no route matched)\n" +
                   kRule),
            std::string::npos)
      << b;
}

TEST(Banner, TunnelListenAndInspectorLines) {
  tarn::transport::SessionInfo tunnel{"sess_1",
                                      "dev-team",
                                      "http://dev-team.localhost:8081",
                                      "http://127.0.0.1:8081/t/dev-team",
                                      true,
                                      "http-poll",
                                      "tunnel",
                                      ""};
  EXPECT_EQ(bannerText(tunnel, "http://127.0.0.1:3000", 2019, false, 2019),
            "\n  Tarn CLI v0.3.0 \u2014 Connected (http-poll)\n" + kRule +
                "  Session ID   : sess_1\n"
                "  Subdomain    : dev-team (static)\n"
                "  Public URL   : http://dev-team.localhost:8081\n"
                "  Path URL     : http://127.0.0.1:8081/t/dev-team\n"
                "  Forwarding   : -> http://127.0.0.1:3000 (raw bytes preserved)\n"
                "  Inspector    : http://localhost:2019 (RAM-only, purged on exit)\n" +
                kRule + "  Waiting for webhooks\u2026 Press Ctrl+C to close tunnel.\n\n");

  // The relay's reported mode picks the lines, and the Source ID shown is the relay's.
  tarn::transport::SessionInfo listen{"sess_2", "", "", "", false, "grpc", "listen", "src_9"};
  EXPECT_EQ(bannerText(listen, "http://localhost:4000/hooks", 0),
            "\n  Tarn CLI v0.3.0 \u2014 Connected (grpc)\n" + kRule +
                "  Session ID   : sess_2\n"
                "  Source ID    : src_9\n"
                "  Forwarding   : -> http://localhost:4000/hooks (raw bytes preserved)\n" +
                kRule + "  Waiting for webhooks\u2026 Press Ctrl+C to close tunnel.\n\n");

  // The URL senders post to, when the relay gives one, on a line of its own.
  listen.PublicURL = "http://127.0.0.1:8081/s/src_9";
  EXPECT_NE(bannerText(listen, "http://localhost:4000/hooks", 0)
                .find("  Source ID    : src_9\n"
                      "  Webhook URL  : http://127.0.0.1:8081/s/src_9\n"
                      "  Forwarding   : "),
            std::string::npos);

  EXPECT_NE(bannerText(listen, "https://localhost:8443", 0, true)
                .find("  Forwarding   : -> https://localhost:8443 (raw bytes preserved, "
                      "certificate not verified)\n"),
            std::string::npos);

  // Everything the relay reported is shown with its control characters escaped.
  tarn::transport::SessionInfo hostile{"s\x1b[2J", "sub\r\nFAKE",           "p\x07",  "q\xC2\x9B",
                                       false,      "http-poll\x1b]0;t\x07", "tunnel", ""};
  const std::string shown = bannerText(hostile, "t", 0);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_NE(shown.find("Connected (http-poll\\x1b]0;t\\x07)\n"), std::string::npos);
  EXPECT_NE(shown.find("  Session ID   : s\\x1b[2J\n"), std::string::npos);
  EXPECT_NE(shown.find("  Subdomain    : sub\\x0d\\x0aFAKE (ephemeral)\n"), std::string::npos);
  EXPECT_NE(shown.find("  Public URL   : p\\x07\n"), std::string::npos);
  EXPECT_NE(shown.find("  Path URL     : q\\u009b\n"), std::string::npos);

  tarn::transport::SessionInfo odd{"s", "e", "p", "q", false, "websocket", "", ""};
  EXPECT_NE(bannerText(odd, "t", -1).find("  Subdomain    : e (ephemeral)\n"), std::string::npos);
  EXPECT_EQ(bannerText(odd, "t", -1).find("Inspector"), std::string::npos);

  // The Inspector line names the port bound, or says that none of the range was free.
  const std::string taken = bannerText(odd, "t", 2019, false, 2021);
  EXPECT_NE(taken.find("  Inspector    : http://localhost:2021 (RAM-only, purged on exit)\n"),
            std::string::npos);
  EXPECT_EQ(taken.find("2019"), std::string::npos);
  EXPECT_NE(bannerText(odd, "t", 2019, false, 0)
                .find("  Inspector    : unavailable (ports 2019-2029 in use)\n"),
            std::string::npos);
  // Served on 127.0.0.1 alone, the line names that address: localhost may mean ::1.
  EXPECT_NE(bannerText(odd, "t", 2019, false, 2019, {}, {}, "http://127.0.0.1:2019")
                .find("  Inspector    : http://127.0.0.1:2019 (RAM-only, purged on exit)\n"),
            std::string::npos);
}

TEST(RequestLog, ReplayAndTruncationMarks) {
  tarn::IncomingRequest req;
  req.Method = "POST";
  req.Path = "/hooks";
  req.RawBody = "abc";
  tarn::ForwardResult res;
  res.StatusCode = 200;
  res.LatencyMs = 5;
  const auto now = std::chrono::system_clock::now();
  const std::string tail = "POST   /hooks                           -> 200";
  EXPECT_EQ(requestLogLine(req, res, now, tarn::cli::LogKind::Replay).substr(12),
            tail + " (replay) (5ms, 3 raw bytes)\n");
  res.Truncated = true;
  EXPECT_EQ(requestLogLine(req, res, now).substr(12), tail + " (5ms, 3 raw bytes), truncated\n");
  EXPECT_EQ(requestLogLine(req, res, now, tarn::cli::LogKind::Replay).substr(12),
            tail + " (replay) (5ms, 3 raw bytes), truncated\n");
  res.Route = "gh\x1b[2J"; // a name from the user's file, escaped like every text
  EXPECT_EQ(requestLogLine(req, res, now).substr(12),
            tail + " (5ms, 3 raw bytes) [route: gh\\x1b[2J], truncated\n");
}

TEST(RequestLog, SignatureVerdictSuffix) {
  tarn::IncomingRequest req;
  req.Method = "POST";
  req.Path = "/hooks";
  req.RawBody = "abc";
  tarn::ForwardResult res;
  res.StatusCode = 200;
  res.LatencyMs = 5;
  const auto now = std::chrono::system_clock::now();
  const std::string head = "POST   /hooks                           -> 200 (5ms, 3 raw bytes)";
  struct Row {
    tarn::SignatureCheck check;
    const char* suffix;
  };
  const Row rows[] = {
      {{"stripe", "valid"}, " [stripe: valid]"},
      {{"github", "unsigned"}, " [github: unsigned]"},
      {{"svix", "invalid", "no matching signature"}, " [svix: invalid, no matching signature]"},
      {{"slack", "invalid", "no header", "X-Slack-Request-Timestamp"},
       " [slack: invalid, no header X-Slack-Request-Timestamp]"},
      {{"stripe", "invalid", "timestamp outside tolerance", "", 412},
       " [stripe: invalid, timestamp 412s old]"},
      {{"slack", "invalid", "timestamp outside tolerance", "", -30},
       " [slack: invalid, timestamp 30s ahead]"},
      {{"stripe", "valid", "", "", std::nullopt, "", true}, " [stripe: valid, re-signed]"},
      {{"hmac:X-\x1b:sha256:hex", "unsigned"}, " [hmac:X-\\x1b:sha256:hex: unsigned]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.suffix);
    req.Signature = std::make_shared<const tarn::SignatureCheck>(r.check);
    EXPECT_EQ(requestLogLine(req, res, now).substr(12), head + r.suffix + "\n");
  }
  // Before the header edits and the cut, which describe what was sent.
  res.Truncated = true;
  req.Signature = std::make_shared<const tarn::SignatureCheck>(rows[0].check);
  EXPECT_EQ(requestLogLine(req, res, now).substr(12), head + " [stripe: valid], truncated\n");
}

TEST(RequestLog, PaddingCountsCodePointsAndLongValuesStayWhole) {
  // The count for padding is taken after escaping: the escaped path in the last row is 21
  // characters long, so 11 spaces of padding and one separator follow. Values longer than their
  // column are not cut; they just keep the one separating space.
  struct Row {
    std::string name, method, path;
    std::int64_t status, latency;
    std::string body;
    std::string wantTail; // after the "  HH:MM:SS  " prefix
  } rows[] = {
      {"padded", "POST", "/hooks", 200, 12, "abc",
       "POST   /hooks                           -> 200 (12ms, 3 raw bytes)\n"},
      {"unicode path padded by code points", "GET", "/caf\u00e9", 502, 0, "",
       "GET    /caf\u00e9                            -> 502 (0ms, 0 raw bytes)\n"},
      {"long values whole", "OPTIONS", "/" + std::string(40, 'a'), 404, 7, "",
       "OPTIONS /" + std::string(40, 'a') + " -> 404 (7ms, 0 raw bytes)\n"},
      {"invalid UTF-8 bytes count one each", "GET", "/\xA9\xE2\xA8", 200, 1, "",
       "GET    /\xA9\xE2\xA8                             -> 200 (1ms, 0 raw bytes)\n"},
      {"control characters escaped, then padded", "G\x1b[2J", "/\x1b]0;x\a\r\n", 200, 1, "",
       "G\\x1b[2J /\\x1b]0;x\\x07\\x0d\\x0a            -> 200 (1ms, 0 raw bytes)\n"},
  };
  for (const auto& r : rows) {
    tarn::IncomingRequest req;
    req.Method = r.method;
    req.Path = r.path;
    // The query is filled in to show that the line leaves it out; the same goes for the response
    // body below, as the byte count is the request's.
    req.QueryString = "never=shown";
    req.RawBody = r.body;
    tarn::ForwardResult res;
    res.StatusCode = r.status;
    res.LatencyMs = r.latency;
    res.RawBody = "response bytes are not counted";
    std::string line = requestLogLine(req, res);
    // Stops before the fixed positions are read: substr(12) would throw on a shorter line.
    ASSERT_GE(line.size(), 12u) << r.name;
    EXPECT_EQ(line.substr(0, 2), "  ");
    // Hours take positions 2 and 3, so the colons fall on 4 and 7 and the seconds end at 9.
    EXPECT_EQ(line[4], ':');
    EXPECT_EQ(line[7], ':');
    EXPECT_EQ(line.substr(10, 2), "  ");
    EXPECT_EQ(line.substr(12), r.wantTail) << r.name;
  }
  // Two accented letters are four bytes but two code points, so two spaces are added to reach
  // four.
  EXPECT_EQ(padRight("\u00e9\u00e9", 4), "\u00e9\u00e9  ");
  // Continuation bytes without a lead byte count as one column each. Counting lead bytes only
  // would give zero columns here and four spaces.
  EXPECT_EQ(padRight("\x80\x80", 4), "\x80\x80  ");
}

TEST(RequestLog, SaysWhatTheTargetWasSentWhenOptionsChangedIt) {
  // The chosen Host is shown with its value, and "host" is then not repeated in the added list.
  // Other headers appear by name alone.
  tarn::SentHeaders literal;
  literal.Headers = {{"host", "app.test:8080"}, {"x-gw", "1"}};
  literal.HostChosen = true;
  literal.Added = {"host", "x-gw"};
  // Here the Host was not chosen, so it is not mentioned although it is among the headers. The
  // authorization value must not reach the log line.
  tarn::SentHeaders edits;
  edits.Headers = {{"host", "127.0.0.1:3000"}, {"authorization", "Bearer local"}};
  edits.Added = {"x-a", "x-b"};
  edits.Rewritten = {"authorization"};
  edits.Removed = {"cookie"};
  struct Row {
    std::string name;
    std::shared_ptr<const tarn::SentHeaders> sent;
    std::string tail;
  } rows[] = {
      {"unchanged", nullptr, "raw bytes)\n"},
      {"host and an added header", std::make_shared<tarn::SentHeaders>(literal),
       "raw bytes) [sent: Host: app.test:8080; added: x-gw]\n"},
      {"every kind, values of added headers never shown",
       std::make_shared<tarn::SentHeaders>(edits),
       "raw bytes) [sent: added: x-a, x-b; rewritten: authorization; removed: cookie]\n"},
  };
  for (const auto& r : rows) {
    tarn::IncomingRequest req;
    req.Method = "POST";
    req.Path = "/h";
    tarn::ForwardResult res;
    res.StatusCode = 200;
    // A null pointer means that the options changed nothing, and the line then ends without the
    // square brackets.
    res.Sent = r.sent;
    const std::string line = requestLogLine(req, res);
    // Sizes are unsigned, so the subtraction below would wrap around if the line were shorter than
    // the tail.
    ASSERT_GE(line.size(), r.tail.size());
    EXPECT_EQ(line.substr(line.size() - r.tail.size()), r.tail) << r.name << ": " << line;
  }
}

} // namespace

namespace {

TEST(RequestLog, AFailedForwardSaysWhyAfterTheLine) {
  // The texts the HTTP client gives, as they reach ForwardResult::Error.
  const struct {
    const char* error;
    const char* suffix;
  } rows[] = {
      {"Couldn't connect to server: Failed to connect to 127.0.0.1 port 9 after 0 ms: "
       "Connection refused",
       " [no answer: connection refused]"},
      {"Timeout was reached: Operation timed out after 25001 milliseconds with 0 bytes received",
       " [no answer: timed out after 25 s]"},
      {"Timeout was reached: Operation timed out after 300 milliseconds with 0 bytes received",
       " [no answer: timed out after 300 ms]"},
      {"SSL peer certificate or SSH remote key was not OK: SSL certificate problem: "
       "self-signed certificate in certificate chain",
       " [no answer: TLS: certificate not trusted]"},
      {"SSL peer certificate or SSH remote key was not OK: SSL: no alternative certificate "
       "subject name matches target host name 'localhost'",
       " [no answer: TLS: certificate is for another host]"},
      {"Could not resolve host: nowhere.invalid", " [no answer: host not found]"},
      {"Server returned nothing (no headers, no data): Empty reply from server",
       " [no answer: closed without an answer]"},
      {"path, query and headers of 1048577 bytes exceed the limit of 1048576 for a request head",
       " [no answer: path, query and headers of 1048577 bytes exceed the limit of\u2026]"},
      {"odd\x1b[2J", " [no answer: odd\\x1b[2J]"},
      {"too many open files: no descriptor left for a connection",
       " [no answer: too many open files]"},
      {"request body of 31457280 bytes exceeds the limit of 16777216",
       " [no answer: body over the 16 MiB limit]"},
  };
  for (const auto& r : rows) {
    tarn::IncomingRequest req;
    req.Method = "POST";
    req.Path = "/hook";
    req.RawBody = "abc";
    tarn::ForwardResult res;
    res.StatusCode = 502;
    res.Error = r.error;
    const std::string line = requestLogLine(req, res);
    EXPECT_TRUE(line.ends_with(std::string(" -> 502 (0ms, 3 raw bytes)") + r.suffix + "\n"))
        << r.error << "\n"
        << line;
  }
}

} // namespace
