#include "atomicfile/atomicfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Sets the modification time of p (not of a link's target) to secs ago.
void backdate(const fs::path& p, int secs) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {{now.tv_sec - secs, 0}, {now.tv_sec - secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(WriteMode, RemovesStaleTemporaryFilesOfItsTarget) {
  testing::TempDir tmp;
  testing::TempDir outside;
  const fs::path outsideFile = outside.Write("keep", "outside");
  struct Case {
    std::string name;
    int age;  // seconds
    bool link = false;
    bool dir = false;
    bool stays = true;
  } cases[] = {
      {"state.json.tmp-123456", 120, false, false, false},
      {"state.json.tmp-42", 3600, false, false, false},
      {"state.json.tmp-777", 5},                 // another writer's, still fresh
      {"other.json.tmp-123", 120},               // another target's
      {"state.json.tmp-link", 120},              // not a name this program makes
      {"state.json.tmp-999", 120, true},         // a link is never followed or judged
      {"state.json.tmp-888", 120, false, true},  // nor is a folder
      {"xstate.json.tmp-123", 120},
  };
  for (const auto& c : cases) {
    const fs::path p = tmp.Path() / c.name;
    if (c.link) {
      fs::create_symlink(outsideFile, p);
    } else if (c.dir) {
      fs::create_directory(p);
    } else {
      tmp.Write(c.name, "partial");
    }
    backdate(p, c.age);
  }
  ASSERT_TRUE(WriteMode((tmp.Path() / "state.json").string(), "new", 0600));
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(tmp.Path() / c.name)), c.stays) << c.name;
  }
  EXPECT_EQ(testing::ReadFile(tmp.Path() / "state.json"), "new");
  EXPECT_EQ(testing::ReadFile(outsideFile), "outside");
}

TEST(RemoveStaleTemps, MatchesTargetsByPattern) {
  testing::TempDir tmp;
  const char* names[] = {"journal-1.jsonl.gz.tmp-5", "alerts-1.log.gz.tmp-5", "journal-1.jsonl.gz"};
  for (const char* n : names) {
    tmp.Write(n, "x");
    backdate(tmp.Path() / n, 120);
  }
  RemoveStaleTemps(tmp.Path().string(), "journal-*.jsonl.gz");
  EXPECT_FALSE(fs::exists(tmp.Path() / names[0]));
  EXPECT_TRUE(fs::exists(tmp.Path() / names[1]));
  EXPECT_TRUE(fs::exists(tmp.Path() / names[2]));
}

}  // namespace
}  // namespace qv::atomicfile
