/*
 * Checks the delays between reconnect attempts and the texts shown around them by calling the
 * functions directly with literal inputs; no socket or child process is involved. The Backoff test
 * draws delays from fixed seeds and holds them against a table of nominal values. The text tests
 * compare each returned string in full, so a changed space, rounding step or ellipsis makes them
 * fail. Tests share no state.
 */
#include "cli/reconnect.h"
#include "cli/short_reason.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tarn::cli::Backoff;
using tarn::cli::changedUrlLines;
using tarn::cli::reconnectingLine;
using tarn::transport::SessionInfo;

TEST(Backoff, QuickAtFirstCappedAt15sWithinTheJitterAndStartsOverOnReset) {
  for (std::uint64_t seed : {1u, 2u, 3u, 42u}) {
    Backoff b({}, seed);
    // Each nominal delay doubles the one before until the cap: after 8000 ms the next would be
    // 16000, so 15000 stays from there on.
    const std::chrono::milliseconds nominal[] = {500ms,  1000ms,  2000ms,  4000ms,
                                                 8000ms, 15000ms, 15000ms, 15000ms};
    for (auto n : nominal) {
      auto d = b.next();
      // The jitter allowance is 20% either way: 500 ms may come out as 400 to 600. It applies to
      // the capped value too, so a delay up to 18000 ms passes.
      EXPECT_GE(d.count(), n.count() * 8 / 10) << "seed " << seed;
      EXPECT_LE(d.count(), n.count() * 12 / 10) << "seed " << seed;
    }
    b.reset(); // a reconnect succeeded, however short the session was
    // Two draws are needed: the second limit, 1000 ms plus 20%, shows that growth restarts from
    // the first step as well.
    EXPECT_LE(b.next(), 600ms);
    EXPECT_LE(b.next(), 1200ms);
  }
  // The jitter really spreads: not every delay is the nominal one.
  Backoff b({}, 7);
  bool spread = false;
  for (int i = 0; i < 20; ++i) {
    // Resetting before each draw holds the nominal delay at 500 ms, so another value can only come
    // from the jitter.
    b.reset();
    spread |= b.next() != 500ms;
  }
  EXPECT_TRUE(spread);
}

TEST(ReconnectTexts, UndeliveredAnswerKeepsTheLineAndReplacesTheOutcome) {
  EXPECT_EQ(tarn::cli::undeliveredLogLine(
                "  09:30:12  POST   /a->b                            -> 200 (5ms, 3 raw bytes)\n"),
            "  09:30:12  POST   /a->b                            -> answer not delivered: session "
            "lost (5ms, 3 raw bytes)\n");
}

TEST(ReconnectTexts, SessionStatesForTheInspector) {
  SessionInfo info;
  info.Transport = "websocket";
  info.PublicURL = "http://a.localhost:8081";
  EXPECT_EQ(tarn::cli::connectedState(info),
            R"({"state":"connected","transport":"websocket","publicUrl":"http://a.localhost:8081",)"
            R"("text":"connected over websocket"})");
  // The same 1900 ms appears twice: as the whole number 2 in inSeconds and with one decimal in the
  // text.
  EXPECT_EQ(tarn::cli::reconnectingState(1900ms, 2),
            R"({"state":"reconnecting","inSeconds":2,"attempt":2,)"
            R"("text":"reconnecting in 1.9 s, attempt 2"})");
  EXPECT_EQ(tarn::cli::stoppedState(), R"({"state":"stopped","text":"stopped"})");
}

TEST(ReconnectTexts, AttemptLines) {
  // Below ten seconds one decimal is kept and a trailing ".0" is dropped; above, whole seconds are
  // shown. The pairs sit on the rounding edges: 949 gives 0.9s but 950 gives 1s, and 9960 becomes
  // 10s. Zero is raised to 0.1s.
  const struct {
    std::chrono::milliseconds delay;
    const char* shown;
  } delays[] = {{400ms, "0.4s"},  {500ms, "0.5s"},  {949ms, "0.9s"},  {950ms, "1s"},
                {1000ms, "1s"},   {2360ms, "2.4s"}, {9940ms, "9.9s"}, {9960ms, "10s"},
                {14600ms, "15s"}, {0ms, "0.1s"}};
  for (const auto& d : delays)
    EXPECT_EQ(tarn::cli::delayText(d.delay), d.shown) << d.delay.count();

  EXPECT_EQ(reconnectingLine(500ms, 1), "[tarn] Reconnecting in 0.5s (attempt 1)\u2026\n");
  const std::string refused =
      "all tunnel transports failed:\n"
      "  - grpc: rpc error: code = Unavailable desc = connection error: dial tcp "
      "127.0.0.1:8082: connect: connection refused\n"
      "  - ws: Connection refused\n"
      "  - poll: Couldn't connect to server";
  // The number passed in is the coming attempt, so the failed one is printed as one less.
  EXPECT_EQ(tarn::cli::retryLine(refused, 1000ms, 2),
            "[tarn] Attempt 1 failed (connection refused); reconnecting in 1s (attempt 2)\u2026\n");
  EXPECT_EQ(tarn::cli::rawReasonLines(refused),
            "[tarn]   - grpc: rpc error: code = Unavailable desc = connection error: dial tcp "
            "127.0.0.1:8082: connect: connection refused\n"
            "[tarn]   - ws: Connection refused\n"
            "[tarn]   - poll: Couldn't connect to server\n");
  // A reason without the heading still gets a bullet, and the escape byte is spelled out as text
  // so that the terminal does not act on it.
  EXPECT_EQ(tarn::cli::rawReasonLines("relay said \x1b[31mno"),
            "[tarn]   - relay said \\x1b[31mno\n");
}

TEST(ReconnectTexts, ShortReasons) {
  const struct {
    const char* error;
    const char* reason;
  } rows[] = {
      {"all tunnel transports failed:\n  - ws: Connection refused", "connection refused"},
      {"all tunnel transports failed:\n  - poll: Couldn't connect to server", "connection refused"},
      {"all tunnel transports failed:\n  - poll: Could not resolve host: relay.invalid",
       "host not found"},
      {"all tunnel transports failed:\n  - grpc: handshake timed out (127.0.0.1:9)", "timed out"},
      {"all tunnel transports failed:\n  - poll: SSL certificate problem: self-signed certificate",
       "TLS certificate not trusted"},
      {"all tunnel transports failed:\n  - ws: Network is unreachable", "network unreachable"},
      // Nothing known: the first transport's own words, cut to a line's worth.
      {"all tunnel transports failed:\n  - ws: HTTP 503 from the relay\n  - poll: HTTP 503",
       "HTTP 503 from the relay"},
      {"all tunnel transports failed:\n  - poll: "
       "0123456789012345678901234567890123456789012345678901234567890123456789",
       "012345678901234567890123456789012345678901234567890123456789\u2026"},
      {"plain words", "plain words"},
      {"", ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(tarn::cli::relayShortReason(r.error), r.reason) << r.error;
}

TEST(ReconnectTexts, ChangedUrls) {
  SessionInfo a;
  a.Mode = "tunnel";
  a.PublicURL = "http://old.localhost:8081";
  a.PathURL = "http://127.0.0.1:8081/t/old";
  SessionInfo b = a;
  EXPECT_EQ(changedUrlLines(a, b), "");
  b.PublicURL = "http://new.localhost:8081";
  b.PathURL = "http://127.0.0.1:8081/t/new";
  EXPECT_EQ(changedUrlLines(a, b), "  Public URL   : http://new.localhost:8081\n"
                                   "  Path URL     : http://127.0.0.1:8081/t/new\n");
  // The mode of the new session decides: the URLs still differ here, yet nothing is printed.
  b.Mode = "listen";
  EXPECT_EQ(changedUrlLines(a, b), "") << "a listen session shows no URL lines";
}

} // namespace
