/*
 * Checks reading a whole file up to a size limit, and the reason reported when it is refused. The
 * fixture gives each test a scratch directory, and the table covers regular files around the
 * limit, a missing path, a directory and a FIFO.
 */
#include "base/base.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class SmallFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("tarn-small-file-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  fs::path dir_;
};

TEST_F(SmallFileTest, ReadsUpToTheLimitAndSaysWhyNot) {
  const std::string exact = write("exact", std::string(100, 'x'));
  const std::string over = write("over", std::string(101, 'x'));
  const std::string empty = write("empty", "");
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); // a plain read of it would block for ever

  struct Row {
    const char* name;
    std::string path;
    bool read;
    int err;
    bool notRegular;
    // The size found, 101 for the file one byte over the limit of 100, and 0 in the other rows.
    std::uint64_t tooLarge;
  } rows[] = {
      {"at the limit", exact, true, 0, false, 0},
      {"empty", empty, true, 0, false, 0},
      {"one byte over", over, false, 0, false, 101},
      {"missing", (dir_ / "missing").string(), false, ENOENT, false, 0},
      {"directory", dir_.string(), false, EISDIR, true, 0},
      {"fifo", fifo, false, 0, true, 0},
  };
  for (const auto& r : rows) {
    // The reasons are separate fields: a directory sets both EISDIR and notRegular, a FIFO only
    // notRegular. An empty file counts as read, so text must hold a value there.
    const tarn::SmallFile f = tarn::readSmallFile(r.path, 100);
    EXPECT_EQ(f.text.has_value(), r.read) << r.name;
    EXPECT_EQ(f.err, r.err) << r.name;
    EXPECT_EQ(f.notRegular, r.notRegular) << r.name;
    EXPECT_EQ(f.tooLarge, r.tooLarge) << r.name;
  }
  EXPECT_EQ(*tarn::readSmallFile(exact, 100).text, std::string(100, 'x'));
}

} // namespace
