/*
 * Checks against real files that a project file is found by climbing from a directory, and that
 * loading reports a failure as an error text starting with the path. Each test gets a fresh
 * temporary directory before its body and loses it afterwards, so what one test writes is out of
 * the next one's sight.
 */
#include "project/project.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

using namespace tarn::project;
namespace fs = std::filesystem;

namespace {

class ProjectFiles : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarn-project-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs a writable string, and tmpl holds the
    // real name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path root_;
};

} // namespace

TEST_F(ProjectFiles, FoundInTheDirectoryOrItsNearestParent) {
  write(root_ / "a" / kFileName, "[[tunnel]]\nname = \"outer\"\n");
  // The empty file is there only to make a/b/c exist, without a project file of its own.
  write(root_ / "a" / "b" / "c" / "keep", "");
  EXPECT_EQ(findProjectFile((root_ / "a" / "b" / "c").string()),
            (root_ / "a" / kFileName).string());
  write(root_ / "a" / "b" / kFileName, "[[tunnel]]\nname = \"inner\"\n");
  EXPECT_EQ(findProjectFile((root_ / "a" / "b" / "c").string()),
            (root_ / "a" / "b" / kFileName).string());
  // Outside the tree there is none (unless the machine's temp dir has one above it).
  if (!findProjectFile(fs::temp_directory_path().string())) {
    EXPECT_EQ(findProjectFile(root_.string()), std::nullopt);
  }
}

TEST_F(ProjectFiles, LoadIsBoundedAndNamesTheFile) {
  const fs::path good = root_ / kFileName;
  write(good, "[[tunnel]]\nname = \"a\"\n");
  auto p = loadProject(good.string());
  ASSERT_TRUE(p.ok()) << p.error().text;
  EXPECT_EQ(p->path, good.string());
  EXPECT_EQ(p->sessions.at(0).name, "a");

  const fs::path big = root_ / "big.toml";
  // One byte past the bound, 1048576 + 1, gives the 1048577 in the message.
  write(big, std::string(kMaxFileBytes + 1, '#'));
  EXPECT_EQ(loadProject(big.string()).error().text,
            big.string() + ": 1048577 bytes, more than the 1 MiB a project file may hold");
  EXPECT_EQ(loadProject((root_ / "none.toml").string()).error().text,
            (root_ / "none.toml").string() + ": No such file or directory");
  EXPECT_EQ(loadProject(root_.string()).error().text, root_.string() + ": not a regular file");
}
