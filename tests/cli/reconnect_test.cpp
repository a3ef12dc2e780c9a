/*
 * Checks the waits between reconnect attempts and the exact texts that tell the user and the
 * inspector about them. Each Backoff gets a fixed seed; next() yields the following delay, and
 * sessionEnded() decides by the length of the finished session whether the series starts over. The
 * text tests pass fixed values to plain functions and compare whole strings.
 */
#include "cli/reconnect.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tarn::cli::Backoff;
using tarn::cli::changedURLLines;
using tarn::cli::reconnectingLine;
using tarn::transport::SessionInfo;

TEST(Backoff, DoublesToTheCeilingWithinTheJitterAndStartsOverAfterALongSession) {
  for (std::uint64_t seed : {1u, 2u, 3u, 42u}) {
    Backoff b({}, seed);
    const std::chrono::milliseconds nominal[] = {1000ms,  2000ms,  4000ms,  8000ms,
                                                 16000ms, 30000ms, 30000ms, 30000ms};
    for (auto n : nominal) {
      auto d = b.next();
      // Whole-number arithmetic gives the 20 percent margins exactly: 1000 ms may become 800 to
      // 1200. The ceiling applies before the jitter, so a nominal 30000 may reach 36000.
      EXPECT_GE(d.count(), n.count() * 8 / 10) << "seed " << seed;
      EXPECT_LE(d.count(), n.count() * 12 / 10) << "seed " << seed;
    }
    b.sessionEnded(59s); // too short: the series goes on
    // 24000 is the lower edge of the 30000 ceiling, so the series was kept. After 60 s the limit
    // of 1200 shows that it is back at the first step.
    EXPECT_GE(b.next(), 24000ms);
    b.sessionEnded(60s);
    EXPECT_LE(b.next(), 1200ms);
  }
  // The jitter really spreads: not every delay is the nominal one.
  Backoff b({}, 7);
  bool spread = false;
  for (int i = 0; i < 20; ++i) {
    // Starting over before each draw keeps the nominal delay at 1000 ms, so any other value can
    // only come from the jitter.
    b.sessionEnded(1h);
    spread |= b.next() != 1000ms;
  }
  EXPECT_TRUE(spread);
}

TEST(ReconnectTexts, UndeliveredAnswerKeepsTheLineAndReplacesTheOutcome) {
  // The path holds an arrow of its own, so the outcome must not be looked for at the first "->" in
  // the line.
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
  EXPECT_EQ(tarn::cli::reconnectingState(1900ms, 2),
            R"({"state":"reconnecting","inSeconds":2,"attempt":2,)"
            R"("text":"reconnecting in 2 s, attempt 2"})");
  EXPECT_EQ(tarn::cli::stoppedState(), R"({"state":"stopped","text":"stopped"})");
}

TEST(ReconnectTexts, AttemptLineAndChangedURLs) {
  // Delays are shown in whole seconds, to the nearest but at least 1: 2400 ms gives 2 and 100 ms
  // gives 1, not 0.
  EXPECT_EQ(reconnectingLine(800ms, 1), "[tarn] Reconnecting in 1s (attempt 1)\u2026\n");
  EXPECT_EQ(reconnectingLine(2400ms, 2), "[tarn] Reconnecting in 2s (attempt 2)\u2026\n");
  EXPECT_EQ(reconnectingLine(31000ms, 12), "[tarn] Reconnecting in 31s (attempt 12)\u2026\n");
  EXPECT_EQ(reconnectingLine(100ms, 3), "[tarn] Reconnecting in 1s (attempt 3)\u2026\n");

  SessionInfo a;
  a.Mode = "tunnel";
  a.PublicURL = "http://old.localhost:8081";
  a.PathURL = "http://127.0.0.1:8081/t/old";
  SessionInfo b = a;
  EXPECT_EQ(changedURLLines(a, b), "");
  b.PublicURL = "http://new.localhost:8081";
  b.PathURL = "http://127.0.0.1:8081/t/new";
  EXPECT_EQ(changedURLLines(a, b), "  Public URL   : http://new.localhost:8081\n"
                                   "  Path URL     : http://127.0.0.1:8081/t/new\n");
  b.Mode = "listen";
  EXPECT_EQ(changedURLLines(a, b), "") << "a listen session shows no URL lines";
}

} // namespace
