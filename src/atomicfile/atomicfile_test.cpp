#include "atomicfile/atomicfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/temp_home.h"

namespace qv::atomicfile {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

bool hasTempFiles(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) return true;
  }
  return false;
}

TEST(WriteMode, CreatesMissingFoldersAndSetsModes) {
  testing::TempDir tmp;
  fs::path target = tmp.Path() / "a" / "b" / "state.json";
  ASSERT_TRUE(WriteMode(target.string(), "{\"x\":1}", 0600));
  EXPECT_EQ(testing::ReadFile(target), "{\"x\":1}");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(modeOf(tmp.Path() / "a"), 0700u);
  EXPECT_EQ(modeOf(tmp.Path() / "a" / "b"), 0700u);
  EXPECT_FALSE(hasTempFiles(tmp.Path() / "a" / "b"));
}

TEST(WriteMode, ReplacesContentAndAppliesGivenMode) {
  testing::TempDir tmp;
  fs::path target = tmp.Write("iocs.json", "old content that is longer");
  ASSERT_TRUE(WriteMode(target.string(), "new", 0644));
  EXPECT_EQ(testing::ReadFile(target), "new");
  EXPECT_EQ(modeOf(target), 0644u);

  ASSERT_TRUE(WriteMode(target.string(), "", 0600));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_FALSE(hasTempFiles(tmp.Path()));
}

TEST(WriteMode, FailedRenameLeavesNoTemporaryFile) {
  testing::TempDir tmp;
  // A non-empty folder at the target's name makes the rename fail, even for root.
  fs::path target = tmp.Path() / "latest.json";
  fs::create_directories(target);
  tmp.Write("latest.json/keep", "kept");

  auto s = WriteMode(target.string(), "data", 0600);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("rename"), std::string::npos) << s.error().Text();
  EXPECT_FALSE(hasTempFiles(tmp.Path()));
  EXPECT_EQ(testing::ReadFile(target / "keep"), "kept");
}

TEST(WriteMode, FolderThatIsAFileFails) {
  testing::TempDir tmp;
  tmp.Write("blocker", "x");
  auto s = WriteMode((tmp.Path() / "blocker" / "f.json").string(), "data", 0600);
  ASSERT_FALSE(s);
  EXPECT_EQ(testing::ReadFile(tmp.Path() / "blocker"), "x");
  EXPECT_FALSE(hasTempFiles(tmp.Path()));
}

}  // namespace
}  // namespace qv::atomicfile
