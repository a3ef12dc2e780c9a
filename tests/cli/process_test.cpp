// The process runner that integration tests stand on: what goes in reaches the child, what
// comes out is kept apart, and every wait ends.

#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;

TEST(Process, SeparatesStreamsAndStatus) {
  ProcessResult r = runProcess("/bin/sh", {"-c", "printf 'o1\\n'; printf 'e1\\n' >&2; exit 7"});
  EXPECT_EQ(r.out, "o1\n");
  EXPECT_EQ(r.err, "e1\n");
  EXPECT_EQ(r.exitStatus, 7);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_FALSE(r.timedOut);
}

TEST(Process, ArgumentsEnvironmentAndStdin) {
  ProcessOptions o;
  o.setEnv["TARN_PROCESS_TEST"] = "a b";
  o.unsetEnv = {"HOME"};
  // Larger than a pipe's buffer, so the runner must feed it while the child reads.
  o.stdinData = std::string(200000, 'x') + "\nend\n";
  ProcessResult r = runProcess("/bin/sh",
                               {"-c",
                                "printf '%s|%s|%s|' \"$1\" \"$TARN_PROCESS_TEST\" "
                                "\"${HOME-unset}\"; wc -c",
                                "sh", "arg with 'quotes'"},
                               o);
  EXPECT_EQ(r.out, "arg with 'quotes'|a b|unset|200005\n");
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(Process, TimeoutKillsTheChild) {
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = runProcess("/bin/sleep", {"30"}, {}, 200ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, InteractiveUse) {
  ProcessOptions o;
  o.keepStdinOpen = true;
  Process p("/bin/sh",
            // The trap goes first, so the signal can never arrive before it.
            {"-c", "trap 'exit 3' TERM; echo ready; read line; echo got:$line; "
                   "while :; do sleep 0.05; done"},
            o);
  ASSERT_TRUE(p.waitForOutput("ready\n", 5s));
  p.writeStdin("hello\n");
  ASSERT_TRUE(p.waitForOutput("got:hello\n", 5s));
  p.signal(SIGTERM);
  ProcessResult r = p.wait(5s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.out, "ready\ngot:hello\n");
}

TEST(Process, MissingProgramReportsExec) {
  ProcessResult r = runProcess("/nonexistent/program", {});
  EXPECT_EQ(r.exitStatus, 127);
  EXPECT_NE(r.err.find("exec failed"), std::string::npos);
  // waitForOutput gives up once the stream closed without the text.
  Process p("/bin/true", {});
  EXPECT_FALSE(p.waitForOutput("never", 5s));
}

} // namespace
} // namespace tarn::testing
