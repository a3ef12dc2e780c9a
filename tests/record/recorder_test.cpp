// The appending writer: its file's mode, whole lines appended in order, a bounded queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "base/base.h"
#include "exchanges.h"

namespace tarn::record {
namespace {

using namespace std::chrono_literals;

// Each test gets its own directory, named from the process id and the test name, so runs side by
// side do not share a file. SetUp leaves path_ uncreated: the test itself, or the recorder it
// opens, makes the file.
class RecorderTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarn-recorder-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "session.jsonl").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The mask drops the file type bits, so a regular file's 0100600 reads as 0600. The struct
  // starts zeroed, so a failed stat gives 0 and the comparison with 0600 fails.
  static unsigned mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(RecorderTest, AppendsEveryExchangeAsALineInAnOwnerOnlyFile) {
  const auto v = testing::mixedExchanges();
  {
    auto rec = Recorder::open(path_);
    ASSERT_TRUE(rec) << rec.error().text;
    // Checked before the first add, so the mode must be right as soon as the file is open.
    EXPECT_EQ(mode(path_), 0600u);
    for (const auto& ex : v)
      (*rec)->add(ex);
    // Closing comes before the counts are read, because add only queues and the written count is
    // settled once the queue is drained.
    EXPECT_TRUE((*rec)->close(10s));
    EXPECT_EQ((*rec)->stats().written, v.size());
    EXPECT_EQ((*rec)->stats().dropped, 0u);
  }
  // A second session appends; the file keeps its lines and its mode.
  {
    auto rec = Recorder::open(path_);
    ASSERT_TRUE(rec);
    (*rec)->add(v[0]);
  } // the destructor writes what is queued
  auto back = readFile(path_);
  ASSERT_TRUE(back) << back.error().text;
  ASSERT_EQ(back->exchanges.size(), v.size() + 1);
  for (std::size_t i = 0; i < v.size(); ++i)
    EXPECT_EQ(back->exchanges[i].id, v[i].id);
  EXPECT_EQ(back->exchanges.back().responseBody, v[0].responseBody);
  EXPECT_TRUE(back->warnings.empty());
}

TEST_F(RecorderTest, NarrowsAWideModeAndStartsAfterAHalfLine) {
  // One whole line, then a cut one without a line end. Appending straight after it would join the
  // new exchange to the fragment and lose it.
  std::ofstream(path_) << encodeLine(testing::mixedExchanges()[0]) << "{\"type\":\"exchange\",\"id";
  ::chmod(path_.c_str(), 0644);
  {
    auto rec = Recorder::open(path_);
    ASSERT_TRUE(rec);
    EXPECT_EQ(mode(path_), 0600u);
    (*rec)->add(testing::mixedExchanges()[1]);
    EXPECT_TRUE((*rec)->close(10s));
  }
  auto back = readFile(path_);
  ASSERT_TRUE(back);
  // The old line and the new one both survive, and the fragment between them accounts for the
  // single warning.
  ASSERT_EQ(back->exchanges.size(), 2u);
  EXPECT_EQ(back->exchanges[1].id, "form");
  EXPECT_EQ(back->warnings.size(), 1u) << "the half line is skipped, not glued to the next";
}

TEST_F(RecorderTest, RefusesWhatIsNotAFileItCanWrite) {
  auto dir = Recorder::open(dir_.string());
  ASSERT_FALSE(dir);
  auto missing = Recorder::open((dir_ / "no" / "such").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, (dir_ / "no" / "such").string() + ": No such file or directory");
}

TEST_F(RecorderTest, AFullQueueDropsAndCountsInsteadOfWaiting) {
  RecorderLimits limits;
  limits.maxQueued = 2;
  limits.maxQueuedBytes = 1 << 20;
  auto rec = Recorder::open(path_, limits);
  ASSERT_TRUE(rec);
  Exchange big = testing::mixedExchanges()[0];
  big.requestBody = std::string(8 << 20, 'x'); // slow enough to encode that the queue fills
  for (int i = 0; i < 50; ++i)
    (*rec)->add(big);
  EXPECT_TRUE((*rec)->close(60s));
  const auto s = (*rec)->stats();
  // How many adds get through depends on timing, so the test pins the sum of 50 and at least one
  // drop, not the split.
  EXPECT_EQ(s.written + s.dropped, 50u);
  EXPECT_GT(s.dropped, 0u);
  EXPECT_LE(s.written, 50u);
  auto back = readFile(path_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->exchanges.size(), s.written);
  (*rec)->add(big); // after close: counted, never written
  EXPECT_EQ((*rec)->stats().dropped, s.dropped + 1);
}

} // namespace
} // namespace tarn::record
