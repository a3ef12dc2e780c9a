// The log writer against a real pipe: a reader that keeps up, one that stalls, one that
// never reads.
#include "cli/log_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tarn::cli::droppedLinesNotice;
using tarn::cli::LogWriter;

/// A pipe with its buffer shrunk to one page, so that a reader that stops stalls the writer
/// after a few lines.
struct Pipe {
  int rd = -1, wr = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    rd = fds[0];
    wr = fds[1];
    ::fcntl(wr, F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    ::close(rd);
    if (wr >= 0)
      ::close(wr);
  }
  void closeWriteEnd() {
    ::close(wr);
    wr = -1;
  }
  /// Everything until the write end is closed, or until `until` has been read (bounded).
  std::string readAll(std::chrono::milliseconds limit = 10s, std::string_view until = {}) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end &&
           (until.empty() || out.find(until) == std::string::npos)) {
      pollfd p{rd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0)
        continue;
      const ssize_t n = ::read(rd, buf, sizeof buf);
      if (n <= 0)
        break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

std::string line(int i) {
  return "  12:00:00  POST   /hooks/" + std::to_string(i) + std::string(60, '.') + "\n";
}

/// Runs f on another thread and says whether it finished within `limit` (a hang fails the
/// test instead of blocking it).
template <class F> bool finishesWithin(std::chrono::milliseconds limit, F f) {
  auto fut = std::async(std::launch::async, std::move(f));
  return fut.wait_for(limit) == std::future_status::ready;
}

TEST(LogWriter, WritesEveryLineWholeAndInOrder) {
  Pipe pipe;
  std::string want;
  auto reader = std::async(std::launch::async, [&] { return pipe.readAll(); });
  {
    LogWriter logs(pipe.wr);
    for (int i = 0; i < 500; ++i) {
      logs.post(line(i));
      want += line(i);
    }
    EXPECT_TRUE(logs.close(10s));
  }
  pipe.closeWriteEnd();
  EXPECT_EQ(reader.get(), want);
}

TEST(LogWriter, StalledOutputDropsLinesAndSaysHowMany) {
  Pipe pipe;
  LogWriter logs(pipe.wr, {.maxLines = 8, .maxBytes = 1 << 20});
  // Nobody reads: the page fills, the writer blocks, the queue fills; posting never waits.
  ASSERT_TRUE(finishesWithin(5s, [&] {
    for (int i = 0; i < 300; ++i)
      logs.post(line(i));
  }));
  logs.post("closing line\n", LogWriter::Drop::Never); // kept although the queue is full
  // The reader comes back: what was queued is written, the drop is reported in its place,
  // and lines are taken again.
  std::string out = pipe.readAll(10s, "closing line\n");
  logs.post(line(1000));
  auto reader = std::async(std::launch::async, [&] { return pipe.readAll(); });
  EXPECT_TRUE(logs.close(10s));
  pipe.closeWriteEnd();
  out += reader.get();

  // One notice, or several when the writer got going while the queue was filling.
  std::size_t dropped = 0;
  std::size_t notices = 0;
  std::regex notice(R"(\[tarn\] (\d+) log lines? dropped: )");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), notice); it != std::sregex_iterator();
       ++it, ++notices)
    dropped += std::stoul((*it)[1]);
  ASSERT_GE(notices, 1u) << out;
  std::vector<int> seen;
  std::regex numbered(R"(/hooks/(\d+)\.)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), numbered);
       it != std::sregex_iterator(); ++it)
    seen.push_back(std::stoi((*it)[1]));
  EXPECT_EQ(seen.size() + dropped, 301u) << "every line written or counted";
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "in order";
  EXPECT_EQ(seen.back(), 1000);
  // A notice stands where lines went missing, before the closing line that followed them.
  EXPECT_LT(out.find(" dropped: standard output is not keeping up\n"), out.find("closing line\n"));
  EXPECT_EQ(out.substr(out.size() - line(1000).size()), line(1000));
}

TEST(LogWriter, CloseIsBoundedWhenNobodyEverReads) {
  Pipe pipe;
  auto logs = std::make_unique<LogWriter>(pipe.wr);
  for (int i = 0; i < 200; ++i)
    logs->post(line(i));
  bool complete = true;
  // The writer is blocked in write(2): close interrupts it and joins it.
  ASSERT_TRUE(finishesWithin(5s, [&] { complete = logs->close(200ms); }));
  EXPECT_FALSE(complete);
  logs->post(line(999)); // closed: ignored, never waits
  logs.reset();
}

TEST(LogWriter, DropNoticeCountsOneOrMany) {
  EXPECT_EQ(droppedLinesNotice(1),
            "[tarn] 1 log line dropped: standard output is not keeping up\n");
  EXPECT_EQ(droppedLinesNotice(12),
            "[tarn] 12 log lines dropped: standard output is not keeping up\n");
}

} // namespace
